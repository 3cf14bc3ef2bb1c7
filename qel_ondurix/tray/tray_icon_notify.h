#pragma once
// tray_icon_notify: the consent dialog of the tray mode. The session
// monitor runs "tray confirm|notify USER SECONDS [DEFAULT [MESSAGE]]" and
// reads the answer from the exit code: 1 lets the operator in, 0 refuses.
//
// The dialog stays above other windows and counts down once a second; when
// the count has shown 0 it ends itself with the default answer. The user
// name and the operator's message come from the operator and are escaped
// before they fill the text, which stays rich text; texts of "Custom.ini"
// and translation records are markup of our own. Main thread only.
#include <QMessageBox>

#include <string>

class QTimer;

class tray_icon_notify : public QMessageBox {
    Q_OBJECT
public:
    // argv[0] is "tray"; argv[1] the mode word, then the user name, the
    // time-out, the default answer and the message.
    tray_icon_notify(int argc, char **argv);

    bool confirm_mode() const { return m_confirm; }
    // 1 accept, 0 reject; always 1 in notify mode.
    int default_answer() const { return m_default; }
    int remaining_seconds() const { return m_remaining; }

protected:
    // Return answers with the default button: in confirm mode that is
    // Reject, so it also takes the focus, which a pressed Return follows.
    void showEvent(QShowEvent *event) override;

public slots:
    void update_timer();
    void update_text();

private:
    bool m_confirm = false;
    std::string m_template;
    int m_remaining = 0;
    QTimer *m_timer = nullptr;
    int m_default = 1;
};

namespace qel_jox {
// The dialog branch of the tray mode: shows it modally and returns the
// process's exit code (argv[0] is "tray").
int run_tray_notify(int argc, char **argv);
} // namespace qel_jox
