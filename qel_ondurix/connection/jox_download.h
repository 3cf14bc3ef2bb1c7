#pragma once
// qel_jox::download: one program or icon fetched from a relay server over an
// existing control connection, handed to whoever asked.
//
// - Delivery, at "done" (finalize): a receiver of downloaded(map, string)
//   (icons) first, else a receiver of downloaded(QByteArray), else, when the
//   server named a file at "start", the program is written and started by
//   execute_binary. Receivers are disconnected once served; the destructor
//   always emits downloaded(QByteArray()) so a receiver that got nothing
//   learns that the download ended without data.
// - Program bytes come only through jox::control_rpc::unpack_signed: a
//   package that fails its check delivers an empty array, and an empty array
//   is never written or started.
// - Registry: an object registers under "<name>::<con_id>" when that key is
//   free; a pre-fetching object (start_resolving with no receiver) keeps its
//   bytes until a later start_resolving with a receiver takes them.
// - The object deletes itself (deleteLater) after delivery, a failed
//   resolution, an "error" or "canceled" status, or when the user closes its
//   popup (which also stops the transfer).
// - Requests on the control RPC are guarded: a missing RPC or a failing
//   request is swallowed and the object waits.
// - Server names and status texts are escaped before they fill a markup
//   template; the template itself stays markup.
//
// Everything runs on the Qt main thread.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace jox {
class control_rpc;
}

namespace qel_jox {

class qt_rpc_connection;

class download : public QObject {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    download(QObject *parent, qt_rpc_connection *connection, const string_map &program_info,
             const std::string &con_id, QWidget *window);
    ~download() override;

    // The object registered for the program name and tag, or null.
    static download *get(const std::string &name, const std::string &con_id);

    // Asks the server ("programs_list_2") which file serves the description,
    // then downloads it. With a receiver and a member (SLOT(...) taking a
    // QByteArray) the bytes go there; with both null the object pre-fetches.
    // On a pre-fetching object a receiver is attached: delivered at once
    // when the bytes are there, else at "done", without a second request.
    void start_resolving(QObject *receiver, const char *member);
    // The transfer of the description's "file_name", the filter being the
    // parameters of the start request.
    void start_download(const string_map &filter);
    void start_download_icon();

    // Writes the bytes to a new file and starts it as this process's real
    // user through sudo. The name serves only as one [A-Za-z0-9_-] file name
    // component (the part before its first "."), else "<application>_tmp";
    // the file is created exclusively (never through a link, 0700) in a
    // fresh 0700 folder of the running user and run from an argument
    // vector. Empty bytes write and start nothing. Returns the file's path,
    // empty when nothing was started.
    static std::string execute_binary(const std::string &name, const QByteArray &bytes);

    // Where the object meets what a test replaces.
    struct hooks_t {
        // The folder in which execute_binary makes its fresh folder; empty:
        // the temporary directory.
        std::string temp_dir;
        // Starts the program detached; the default runs it with
        // mirn::process::system (time-out -1).
        std::function<void(const std::string &program, const std::vector<std::string> &args)> run;
    };
    static hooks_t &hooks();
    static void reset_hooks();

    // Set after construction; the start request's value named by the key
    // gets the value in front (callers use "cmdline").
    std::string prefix_key;
    std::string prefix_value;

    const string_map &info() const { return program_info; }
    const std::string &key() const { return registry_key; }
    QDialog *popup() const;

    static std::map<std::string, download *> g_downloads;

Q_SIGNALS:
    void downloaded(QByteArray exe);
    void downloaded(std::map<std::string, std::string> info, std::string data);

public Q_SLOTS:
    void on_rpc_download_status(std::string file, std::string status, std::string description, qulonglong l);
    void on_rpc_program_list(std::vector<std::map<std::string, std::string>> list,
                             std::map<std::string, std::string> filter, std::string con_id);
    void stop_download();

private:
    void finalize();
    void update_progress(const QString &progress);

    mirn::refc_obj<jox::control_rpc> rpc;
    QPointer<QDialog> notification;
    QPointer<QWidget> window;
    bool raw_executable = true;
    string_map program_info;
    std::string con_id;
    std::string registry_key;
    mirn::netbuf data;
    bool deliver_on_done = true;
    bool resolving = false;
};

} // namespace qel_jox
