#pragma once
// delete_items: reconciles one list of the settings window with the stored
// items during a refresh, so that rows which are still wanted stay as they
// are (focus, selection and position kept) and only the rest go.
//
// - The constructor marks every row of the layout that is a QLineEditAction
//   whose dynamic property `marker` holds true ("connection", "shares").
// - keep(text, value) unmarks the first marked row, in address order, whose
//   "value" property is the string `value` and whose text is `text`, and
//   answers true; false when none matches, and the caller adds a new row.
// - The destructor hides, takes out of the layout and deletes (deferred)
//   every row still marked, then repaints the layout's widget 10 ms later.
// Lives on the stack of one refresh. GUI thread only.
#include <QPointer>
#include <QString>

#include <set>

class QVBoxLayout;
class QWidget;
class QLineEditAction;

class delete_items {
public:
    delete_items(const char *marker, QVBoxLayout *layout);
    ~delete_items();
    delete_items(const delete_items &) = delete;
    delete_items &operator=(const delete_items &) = delete;

    bool keep(const QString &text, const QString &value);
    // Rows still marked.
    int marked() const { return int(m_marked.size()); }

private:
    QPointer<QWidget> m_parent;
    QVBoxLayout *m_layout;
    std::set<QLineEditAction *> m_marked;
};
