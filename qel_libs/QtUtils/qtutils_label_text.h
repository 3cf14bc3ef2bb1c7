#pragma once
// A text bound for a label or a message box, together with the form it is
// in, so that text from a peer (program names, addresses, messages of a
// relay server) never renders as markup by accident.
//
// - gui: shown exactly as written (Qt::PlainText). A plain QString becomes
//   this form.
// - html: finished markup of our own, rendered (Qt::RichText).
// - html_format: a markup template of our own whose "%1%"-style arguments
//   are escaped as they are filled, so the template's markup renders and
//   the arguments show as written.
#include <QString>
#include <QStringList>

class QLabel;
class QMessageBox;

namespace QtUtils {

class label_text {
public:
    label_text() = default;
    label_text(const QString &gui_text) : m_text(gui_text) {} // NOLINT: a plain text is the safe default
    label_text(const char *gui_text) : m_text(QString::fromUtf8(gui_text)) {}

    static label_text gui(const QString &text) { return label_text(text); }
    static label_text html(const QString &markup);
    static label_text html_format(const QString &markup_template, const QStringList &arguments);

    const QString &text() const { return m_text; }
    bool rich() const { return m_rich; }
    bool isEmpty() const { return m_text.isEmpty(); }

    void applyTo(QLabel *label) const;
    void applyTo(QMessageBox *box) const;

private:
    QString m_text;
    bool m_rich = false;
};

} // namespace QtUtils
