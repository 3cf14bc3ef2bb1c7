#pragma once
// A modal dialog asking for a password, optionally with a user name, a
// confirmation field with a strength rule, and a "remember" check box.
//
// Flags: 1 no user name; 2 a confirmation field that must match; 4 with 2,
// the strength rule (at least 6 characters, at least 2 of them decimal
// digits); 8 with 2, the length rule (at least 8 characters, UTF-16 code
// units), for callers whose text asks for 8 characters. Any other bit is a
// programming error and ends the program.
//
// The explanation is a label_text: plain text unless the caller made it
// markup (html, or a template filled with escaped arguments). The password
// never reaches a log, a debug message or a setting.
#include <QtUtils/qtutils_label_text.h>

#include <QDialog>
#include <QMap>
#include <QString>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace QtUtils {

// True when the user accepted; then the user name (empty with flag 1), the
// password and the remember state are written back. Otherwise nothing
// changes. `labels` renames labels by object name (at any depth).
bool enterPassword(const char *context, const QString &title, const label_text &text, QString &username,
                   QString &password, bool *remember, int flags, QMap<QString, QString> *labels, QWidget *parent);

} // namespace QtUtils

namespace qt_utils_pwd_private {

class enter_password : public QDialog {
    Q_OBJECT
public:
    enter_password(QWidget *parent, const char *context, int flags);

    void done(int result) override;
    virtual QString translate(const char *text, const char *disambiguation = nullptr);

    QLabel *label;
    QLabel *description;
    QLabel *label_u;
    QLineEdit *username;
    QLabel *label_p;
    QLineEdit *password;
    QLabel *label_r;
    QLineEdit *repeat_password;
    QCheckBox *remember;
    QDialogButtonBox *buttonBox;

private:
    void setupUi();
    // A warning over the dialog, which stays open.
    void warn(const QString &text);

    const char *m_context;
    int m_flags;
};

// The strength rule of flag 4.
bool strong_password(const QString &password);
bool long_password(const QString &password);

} // namespace qt_utils_pwd_private
