#pragma once
// Single-instance channel of the GUI program: a starting instance hands its
// words to the serving instance of the same user, which turns each command
// into a Qt signal.
//
// The socket is the base library's local endpoint ".<application>.
// InstanceIPC" (in the user's home with `inHome`, else in the system root's
// IPC directory), 0600. The server admits only its own user or root, and
// sendCommand writes only to a server of its own user or root (peer
// credentials at both ends), since a command may carry a token the user
// typed.
//
// A command is one packet of the base library holding one string vector
// (elements last to first, then the count); the reply is empty.
//
// Threads: commandReceived(std::string) runs on the endpoint's accept
// thread and emits the signal, which reaches receivers on the GUI thread
// queued. Serving starts only once the object is whole (made by create()),
// and the destructor stops it before anything of the object goes.
#include <mirn-rpt/data/ipc.h>

#include <QObject>
#include <QStringList>

#include <string>

namespace QtUtils {

class InstanceIPC : public QObject, public mirn::ipc {
    Q_OBJECT
public:
    // A serving object, or one that schedules its own deletion (warning
    // "IPC server failed to start") when the socket could not be set up.
    // It deletes itself when the application is about to quit.
    static InstanceIPC *create(bool restrictMode, bool inHome);
    ~InstanceIPC() override;

    static std::string session_ipc_name();
    // True when the command was written to the serving instance's socket.
    static bool sendCommand(const QStringList &args, bool inHome);

    std::string commandReceived(const std::string &request) override;

signals:
    void commandReceived(QStringList args);

private:
    friend class mirn::ipc;
    InstanceIPC(bool restrictMode, bool inHome);
};

// The process's serving object: made with the first call's flags, the same
// object afterwards (flags ignored), null once it has deleted itself.
InstanceIPC *instanceIPC(bool restrictMode, bool inHome);

} // namespace QtUtils
