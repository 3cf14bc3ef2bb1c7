#pragma once
// qel_jox::OneTimePasswords: the dialog that makes a new list of one-time
// access passwords, shows it as a numbered two-column list, prints it or
// saves it as a PDF file, and hands the settings window only their MD5
// digests.
//
// - The constructor draws 50 passwords of 6 bytes each from the system's
//   cryptographic generator (mirn::get_challenge), each written as 8
//   characters of jox_base64_encoding (capitals and digits, never padding);
//   the list never changes afterwards, so every print and save shows the
//   same passwords.
// - Row r pairs password r with password r + half of the list.
// - finalize() is a base-library packet of one list: the 16-byte MD5 digest
//   of every password, in list order. The passwords themselves are never
//   stored, logged or returned.
// - A saved PDF is readable by its owner alone (0600) from its first byte: it
//   is written in a new 0700 folder beside the chosen name and renamed into
//   place once complete, so the name never leads the printer anywhere else
//   and a file already there (or another link to it) is replaced, not
//   written into.
//
// GUI thread only. The print and file dialogs go through hooks so that
// tests can answer them.
#include <QDialog>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QPainter;
class QPrinter;
class QTextEdit;
class QVBoxLayout;

class Ui_newPasswords {
public:
    QVBoxLayout *verticalLayout = nullptr;
    QLabel *label = nullptr;
    QTextEdit *textEdit = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace qel_jox {

// Draws the text with the painter's font from (x, y), left and top aligned
// in a 50000 x 500 rectangle; returns the top of the next line.
int draw_text(QPainter &painter, const QString &text, int x, int y);

// Six bytes of jox_base64_encoding: 8 characters.
std::string encode_one_time_password(const std::string &six_bytes);
// `count` new passwords, each from 6 bytes of the system's generator.
std::vector<std::string> make_one_time_passwords(int count);
// The stored form: a packet of one list, the MD5 digest of each password.
std::string pack_password_digests(const std::vector<std::string> &passwords);

class OneTimePasswords : public QDialog {
    Q_OBJECT
public:
    explicit OneTimePasswords(QWidget *parent);
    ~OneTimePasswords() override;

    std::string finalize() const;
    void handle_passwords(QPrinter &printer);

    // The title line for a domain and host, and one numbered cell.
    static QString title_text(const QString &domain, const QString &host);
    static QString cell_text(int position, const std::string &password);

    const std::vector<std::string> &passwords() const { return m_passwords; }

    struct hooks_t {
        // The save-file dialog: the chosen name, empty when cancelled.
        std::function<QString(QWidget *parent, const QString &caption, const QString &proposed, const QString &filter)>
            save_name;
        // The print dialog: true when the user accepted it.
        std::function<bool(QPrinter &printer, QWidget *parent, const QString &title)> print_dialog;
    };
    // Default: the real dialogs. An empty member restores its default.
    static hooks_t &hooks();

    Ui_newPasswords ui;

public slots:
    void print();
    // Sets the form's texts again in the language now in use.
    void retranslateUi();
    void save();

private:
    QString m_domain;
    QString m_host;
    std::vector<std::string> m_passwords;
};

} // namespace qel_jox
