#pragma once
// The session program's drop window ("light_dialog" word): a small window
// "<user> is connected" of a running session host (QelLightFast started
// with an external GUI). Files dropped on it go to the session's file
// transfer; it runs the file selections the host asks for; closing it
// (after a question) stops the session; it ends once the host has gone.
//
// - Parameters: the host's %-encoded "key=value&..." string: "session",
//   "instance" (the host's endpoint), "username", "on_load" (a packed string
//   map: "pos", "topmost", "iconize", "minimize").
// - The greeting [own endpoint, own pid, session, "hello"] goes only to a
//   host endpoint of this user (or root); its reply holds the host's pid,
//   which a watcher thread polls every 100 ms until the host has ended.
// - The own endpoint "qellightfast_<pid>" lies in the home folder and admits
//   only this user and root (0600). "close" stops the window; any other
//   request first brings it up, and a "file_transfer.select_file_multi"
//   packet runs a selection. The window's destruction removes its endpoint
//   first, so no request reaches a window that is gone.
// - The stop routine runs exactly once whichever thread enters it first:
//   the endpoint is taken under a lock, deleted, and the process ends.
//
// Threads: the window and its slots on the GUI thread; the endpoint's
// requests on its accept thread, which only queues work or hands the stop
// to the scheduler pool; the watcher on a thread of its own.
#include <mirn-rpt/data/ipc.h>

#include <QDialog>
#include <QMetaType>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QVBoxLayout;

using opts_map = std::map<std::string, std::string>;
Q_DECLARE_METATYPE(opts_map)

class Ui_light_main {
public:
    QVBoxLayout *verticalLayout = nullptr;
    QLabel *image = nullptr;
    QLabel *label = nullptr;
    void setupUi(QDialog *light_main);
    void retranslateUi(QDialog *light_main);
};

namespace qel_light {

class main_dlg : public QDialog {
    Q_OBJECT
public:
    // Parses the parameters (an undecodable string gives none).
    explicit main_dlg(const std::string &parameters);
    ~main_dlg() override;

    // Greets the host and, when it answers, shows the window and runs the
    // loop (see run_dlg below). Returns when there is nothing to show.
    void run_dlg();

    const std::map<std::string, std::string> &parameters() const { return m_params; }
    const Ui_light_main &form() const { return m_ui; }

    // Sends [items sorted, session, command] to the host; false when it
    // could not be sent.
    bool send_files(const std::set<std::string> &paths, const std::string &command) const;

    // Asks whether to quit the session; on Yes asks the host to stop. The
    // window never closes by itself.
    void done(int result) override;

public Q_SLOTS:
    void position();
    void forceQuit();
    void activate();
    void files(opts_map opts);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    std::map<std::string, std::string> m_params;
    std::string m_parameter_text;
    bool m_parse_failed = false;
    Ui_light_main m_ui;
};

// The window's endpoint.
class ipc_handler : public mirn::ipc {
public:
    explicit ipc_handler(main_dlg *window);
    std::string commandReceived(const std::string &request) override;
    const main_dlg *window() const { return m_window; }

private:
    main_dlg *m_window;
};

// "qellightfast_" + this process's id.
std::string own_endpoint_name();

// The stop routine; safe from any thread, effective once.
void stop_dialog();

// The calls out that tests replace.
struct light_seams {
    // Ends the process at once (SIGKILL after the log is written).
    std::function<void()> end_process;
    // The pause before giving up without parameters.
    int no_parameters_pause_ms = 1000;
    // The quit question; true for Yes.
    std::function<bool(QWidget *parent)> ask_quit;
    // The host watcher's poll interval.
    int poll_ms = 100;
};
light_seams &light_hooks();
void reset_light_hooks();

} // namespace qel_light

namespace qel_jox {
// The "light_dialog" word: builds the window and runs it.
void run_light_dialog(const std::string &parameters);
} // namespace qel_jox
