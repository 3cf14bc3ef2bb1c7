#pragma once
// qel_jox::QelLight: one start of a session program in progress.
//
// Client road (the service, an operator's "code"): chooses the installed
// session host (after the restart helper's check) or a client program
// downloaded from the server, builds its command line from the request and
// the per-client options, hands it to the monitor launcher and, once the
// launcher reports, sends the client "ok" or "failed" through
// CtrlConnection::send_start and deletes itself.
// Viewer road (the GUI, a remote computer's "getcode"): downloads the
// viewer, runs it with "--get-code" and forwards the session code and data
// it reports ("session_start" to the server, "code" to the remote computer).
//
// - Its Qt parent is the connection that asked: a start in progress goes
//   away with its connection and then reports nothing.
// - Arguments that come from a peer (the operator's client arguments, the
//   servers' custom boot texts) are split as the session host splits them
//   and pass an allow-list: "--on-<event>" with a "<plug-in>?<query>" value
//   (plug-in [A-Za-z0-9_.-]+; no blank, quote, backslash or control byte)
//   and "--download-client"; everything else is dropped and its name
//   logged. The options the service sets never come from a peer.
// - The viewer's secrets (password, web login) go in the launcher's
//   owner-only command-line file, never on the command line or in a log;
//   its output file is read only as this user's regular file (no link,
//   at most 4 KiB).
// - `done(QString)` reports once; `done(bool)` false gives a non-empty text.
//
// Everything runs on the Qt main thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QDialog;

namespace qel_jox {

class CtrlConnection;
class download;

extern const char *const download_failed_text; // "Failed to download Qel Light program."

// The allow-listed form of argument text from a peer: each kept option
// and its value, the value in double quotes. `dropped` (may be null) gets
// the names of what was left out.
std::string filter_peer_args(const std::string &text, std::vector<std::string> *dropped);

// The download for "Qel Light " + name and con_id; a new pre-fetching one
// when there is none and `create` holds, else null.
download *prepare_(const std::string &name, QPointer<CtrlConnection> connection, const QString &con_id, bool create);

class QelLight : public QObject {
    Q_OBJECT
public:
    QelLight(QPointer<CtrlConnection> connection, QString con_id);
    ~QelLight() override;

    static QelLight *startClient(QPointer<CtrlConnection> connection, QString con_id,
                                 std::map<std::string, std::string> client_info, QString code, QString client_link,
                                 QString client_args_old, QString client_args, QString connect_id,
                                 QString server_address);
    static void startPreparing(const std::string &name, QPointer<CtrlConnection> connection, QString con_id);
    static QelLight *startDesk(QPointer<CtrlConnection> connection, QString con_id);

    // What a test points elsewhere.
    struct hooks_t {
        // The restart helper's run; returns its exit status, throws on its
        // time-out.
        std::function<int(const std::string &program, const std::vector<std::string> &args, long long limit_s)>
            run_helper;
        long long helper_limit_s = 60;
        // The service executable that the session host uses for its dialog
        // (mirn::get_exe_path).
        std::function<std::string()> service_exe;
        // Where the monitor launcher of the client road comes from; tests
        // see the command line it was given.
        std::function<void(QObject *launcher)> launcher_made;
    };
    static hooks_t &hooks();
    static void reset_hooks();

    QPointer<QDialog> popup;
    QPointer<CtrlConnection> connection;
    QString code_; // the session code the client sent; empty on the viewer road
    QString con_id;
    QString output_file;
    QString raw_args;
    std::string exe_path;
    std::map<std::string, std::string> options;

public Q_SLOTS:
    void status(bool connected, bool streaming, bool viewing);
    void code(QString code);
    void done(bool ok);
    void done(QString text);
    void bootexe(QByteArray program);
    void bootexe_dummy(QByteArray program);
    void update_progress(QString text);

private:
    bool m_reported = false;
};

} // namespace qel_jox
