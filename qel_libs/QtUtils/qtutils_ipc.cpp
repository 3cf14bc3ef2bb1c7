#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/packet.h>

#include <QCoreApplication>
#include <QPointer>
#include <QtDebug>

#include <cctype>
#include <vector>

namespace QtUtils {

namespace {

mirn::ipc::flags_t server_flags(bool restrictMode, bool inHome)
{
    unsigned flags = mirn::ipc::none;
    if (restrictMode)
        flags |= mirn::ipc::owner_group_only;
    if (inHome)
        flags |= mirn::ipc::in_home_dir;
    return static_cast<mirn::ipc::flags_t>(flags);
}

QPointer<InstanceIPC> &singleton()
{
    static QPointer<InstanceIPC> instance;
    return instance;
}

} // namespace

InstanceIPC::InstanceIPC(bool restrictMode, bool inHome)
    : QObject(nullptr), mirn::ipc(server_flags(restrictMode, inHome), session_ipc_name())
{
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &QObject::deleteLater);
}

InstanceIPC::~InstanceIPC() { stop_ipc(); }

InstanceIPC *InstanceIPC::create(bool restrictMode, bool inHome)
{
    InstanceIPC *endpoint = mirn::ipc::create<InstanceIPC>(restrictMode, inHome).release();
    if (!endpoint->running()) {
        qWarning("IPC server failed to start");
        endpoint->deleteLater();
    }
    return endpoint;
}

std::string InstanceIPC::session_ipc_name()
{
    // The application's name may hold blanks ("Qel Ondurix") or, translated,
    // any letter; the endpoint's name rule takes none of them, so each such
    // byte becomes "_".
    std::string name = toUtf8(QStringLiteral(".%1.InstanceIPC").arg(QCoreApplication::applicationName()));
    for (char &c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '_' && c != '.' && c != '-')
            c = '_';
    }
    return name;
}

bool InstanceIPC::sendCommand(const QStringList &args, bool inHome)
{
    try {
        std::vector<std::string> words;
        words.reserve(static_cast<size_t>(args.size()));
        for (const QString &a : args)
            words.push_back(toUtf8(a));
        std::string packet;
        mirn_packet<std::vector<std::string>>::push(packet, words);
        return mirn::ipc::sendCommandEx(session_ipc_name(), packet, inHome ? mirn::ipc::in_home_dir : mirn::ipc::none,
                                        nullptr);
    } catch (...) {
        return false;
    }
}

std::string InstanceIPC::commandReceived(const std::string &request)
{
    QStringList args;
    try {
        std::string packet = request;
        std::vector<std::string> words;
        mirn_packet<std::vector<std::string>>::pop(packet, words);
        for (const std::string &w : words)
            args.append(fromUtf8(w));
    } catch (...) {
        qWarning("IPC command error");
        return std::string();
    }
    emit commandReceived(args);
    return std::string();
}

InstanceIPC *instanceIPC(bool restrictMode, bool inHome)
{
    static bool made = false;
    if (!made) {
        made = true;
        singleton() = InstanceIPC::create(restrictMode, inHome);
    }
    return singleton().data();
}

} // namespace QtUtils
