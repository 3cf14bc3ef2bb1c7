#pragma once
// The access history window: qel_jox::SessionHistoryWidget lists the
// sessions of the access history (one row per remote access, optionally
// expanded into its recorded steps), filtered by user, kind, time range and
// search words, and exports or clears the history file;
// qel_jox::SessionHistoryDialog frames it with Clear, Export and Cancel.
//
// - The history is read at construction and after a clear; filters and the
//   search only rerun refresh(), at most once per burst (100 ms for the
//   filters, 500 ms for typing).
// - Rows are synchronised with the kept sessions, so rows that did not
//   change keep their state.
// - Every text from the history is a plain item text, never rich text.
// - A link cell opens its path only when it is still an existing regular
//   file without an execute bit, through the desktop's `open` with "--"
//   before the path: the history's paths came from remote operators and
//   this window runs with administrator rights.
// - An export writes the declaration, "<events>", the file's bytes and
//   "</events>" with CR LF made LF; a failed write removes the file and says
//   so.
//
// GUI thread only.
#include <qel_ondurix/settings/jox_history.h>

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractItemModel;

class QComboBox;
class QDateTimeEdit;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLabelEx;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QToolButton;
class QTreeView;
class QVBoxLayout;

namespace QtUtils {

class ThrottledSignal;
class TimeRange;

using new_row_callback = std::function<void(QAbstractItemModel *model, const QModelIndex &index)>;
// Makes the rows under `parent` follow `list`: a row whose `role` value in
// column 0 already equals its item is kept untouched; any other row at that
// place is replaced by a fresh one holding the item, and the callback (when
// given) sees each fresh row. Rows past the list's end are removed.
void synchronizeModel(QAbstractItemModel *model, const QStringList &list, const QModelIndex &parent, int role,
                      const new_row_callback &callback);
void synchronizeModel(QAbstractItemModel *model, const std::vector<int> &list, const QModelIndex &parent, int role,
                      const new_row_callback &callback);

} // namespace QtUtils

class Ui_SessionHistory {
public:
    QVBoxLayout *vboxLayout = nullptr;
    QHBoxLayout *hboxLayout = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *userLabel = nullptr;
    QComboBox *user = nullptr;
    QLabel *eventLabel = nullptr;
    QComboBox *events = nullptr;
    QLabel *label = nullptr;
    QComboBox *timeRange = nullptr;
    QLabel *timeRangeLabel = nullptr;
    QLabel *createdFromLabel = nullptr;
    QDateTimeEdit *createdFrom = nullptr;
    QLabel *createdToLabel = nullptr;
    QDateTimeEdit *createdTo = nullptr;
    QLabel *label_2 = nullptr;
    QHBoxLayout *hboxLayout1 = nullptr;
    QLineEdit *searchInput = nullptr;
    QPushButton *clearSearch = nullptr;
    QTreeView *sessionList = nullptr;
    QHBoxLayout *hboxLayout2 = nullptr;
    QToolButton *options = nullptr;

    void setupUi(QWidget *widget);
    void retranslateUi(QWidget *widget);
};

class Ui_SessionHistoryDialog {
public:
    QVBoxLayout *vboxLayout = nullptr;
    QHBoxLayout *hboxLayout = nullptr;
    QLabelEx *help = nullptr;
    QPushButton *clearBtn = nullptr;
    QPushButton *exportBtn = nullptr;
    QPushButton *cancelBtn = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace qel_jox {

// The new-row callback of the show-all mode: the row is collapsed and no
// longer spans its columns in the tree view that owns the model.
void expand_me_history(QAbstractItemModel *model, const QModelIndex &index);
// Shows the label and the box only for more than one item; the box's items
// are the list's values; index 0 is current when none is.
void update_model(const QStringList &list, QLabel *label, QComboBox *box);

class SessionHistoryWidget : public QWidget {
    Q_OBJECT
public:
    enum { sort_role = 1638, link_role = Qt::UserRole + 1 };

    explicit SessionHistoryWidget(QWidget *parent);

    void read_history();
    void refresh_users();

    struct hooks_t {
        // The save-file dialog of the export: the chosen path, empty when
        // cancelled.
        std::function<QString(QWidget *parent, const QString &caption, const QString &proposed, const QString &filter)>
            save_name;
    };
    // Default: the real dialog. An empty member restores it.
    static hooks_t &hooks();

    Ui_SessionHistory ui;
    QStandardItemModel *model() const { return m_model; }
    QtUtils::TimeRange *time_range() const { return m_time_range; }
    QAction *show_all_action() const { return m_show_all; }
    const qel_jox::history &history_model() const { return m_history; }

public slots:
    // Sets the form's texts again in the language now in use.
    void retranslateUi();
    void clearSearch();
    void clearHistory();
    void exportHistory();
    void refresh();
    void timeRangeChanged();
    void sortIndicatorChanged(int logicalIndex, Qt::SortOrder order);
    void on_sessionList_clicked(const QModelIndex &index);
    void on_sessionList_doubleClicked(const QModelIndex &index);
    void on_sessionList_currentRowChanged(const QModelIndex &index, const QModelIndex &prev);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QModelIndex add_row(QModelIndex index, const std::string &id, int k);
    QModelIndex add_data(QModelIndex index, const QString &text, const QString &sort_key, const QIcon &icon);

    qel_jox::history m_history;
    QtUtils::ThrottledSignal *m_search_throttle = nullptr;
    QtUtils::ThrottledSignal *m_filter_throttle = nullptr;
    QtUtils::TimeRange *m_time_range = nullptr;
    QStandardItemModel *m_model = nullptr;
    QPointer<QAction> m_show_all;
};

class SessionHistoryDialog : public QDialog {
    Q_OBJECT
public:
    explicit SessionHistoryDialog(QWidget *parent);

    Ui_SessionHistoryDialog ui;
    SessionHistoryWidget *widget() const { return m_widget; }

public slots:
    void retranslateUi();
    void show_help();

private:
    QPointer<SessionHistoryWidget> m_widget;
};

} // namespace qel_jox
