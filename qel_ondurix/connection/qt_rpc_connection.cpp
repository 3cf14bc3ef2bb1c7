#include "qt_rpc_connection.h"

#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_rpc_con.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_translator.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QThread>

#include <fstream>
#include <iterator>

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::set<std::string>)
Q_DECLARE_METATYPE(std::vector<std::string>)
using qel_jox_string_map = std::map<std::string, std::string>;
Q_DECLARE_METATYPE(qel_jox_string_map)
Q_DECLARE_METATYPE(std::vector<qel_jox_string_map>)

namespace qel_jox {

int32_t g_qt_rpc_connection_notify_counter = 0;
int32_t g_qt_rpc_connection_counter = 0;

void register_rpc_meta_types()
{
    qRegisterMetaType<unsigned long long>("unsigned long long");
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::set<std::string>>("std::set<std::string>");
    qRegisterMetaType<std::vector<std::string>>("std::vector<std::string>");
    qRegisterMetaType<qel_jox_string_map>("std::map<std::string,std::string>");
    qRegisterMetaType<std::vector<qel_jox_string_map>>("std::vector<std::map<std::string,std::string>>");
}

namespace {

// The first signal of `sender`'s own class named `name` whose arguments the
// slot can take; -1 when none.
int signal_by_name(const QMetaObject *sender, const QByteArray &name, const QMetaMethod &slot)
{
    for (int i = sender->methodOffset(); i < sender->methodCount(); ++i) {
        const QMetaMethod m = sender->method(i);
        if (m.methodType() == QMetaMethod::Signal && m.name() == name &&
            QMetaObject::checkConnectArgs(m, slot))
            return i;
    }
    return -1;
}

} // namespace

qt_rpc_connection_notify::qt_rpc_connection_notify() { setObjectName("rpc"); }

qt_rpc_connection_notify::~qt_rpc_connection_notify() = default;

void qt_rpc_connection_notify::connect_rpc_signals(QObject *receiver)
{
    const QMetaObject *mo = receiver ? receiver->metaObject() : nullptr;
    Q_ASSERT_X(mo, "qel_ondurix/jox_connection", "mo");
    if (!mo)
        return;
    const QObject *senders[] = {this};
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QMetaMethod slot = mo->method(i);
        const QByteArray signature = slot.methodSignature();
        Q_ASSERT_X(!signature.isEmpty(), "qel_ondurix/jox_connection", "slot");
        if (!signature.startsWith("on_"))
            continue;
        bool found = false;
        for (const QObject *sender : senders) {
            const QByteArray prefix = sender->objectName().toLatin1() + "_";
            const QByteArray rest = signature.mid(3);
            if (!rest.startsWith(prefix))
                continue;
            const QMetaObject *smo = sender->metaObject();
            const QByteArray wanted = rest.mid(prefix.size());
            int index = smo->indexOfSignal(wanted.constData());
            if (index < 0)
                index = signal_by_name(smo, slot.name().mid(3 + prefix.size()), slot);
            if (index < 0)
                continue;
            if (QMetaObject::connect(sender, index, receiver, i, Qt::AutoConnection)) {
                found = true;
                // Overloads that only default trailing arguments are the
                // same slot.
                while (i + 1 < mo->methodCount() && (mo->method(i + 1).attributes() & QMetaMethod::Cloned))
                    ++i;
                break;
            }
        }
        if (!found && !(slot.attributes() & QMetaMethod::Cloned))
            qWarning("QMetaObject::connectSlotsByName: No matching signal for %s", signature.constData());
    }
}

bool qt_rpc_connection_notify::on_refc_delete()
{
    QMetaObject::invokeMethod(this, "on_refc_delete_finish", Qt::QueuedConnection);
    return true;
}

void qt_rpc_connection_notify::on_refc_delete_finish()
{
    disconnect();
    deleteLater();
}

std::string qt_rpc_connection_notify::get_current_language() { return QtUtils::currentLanguageCode(); }

mirn::executor qt_rpc_connection_notify::get_ping_executor()
{
    QCoreApplication *app = QCoreApplication::instance();
    return QtUtils::exe_in_thread(app ? app->thread() : thread());
}

qt_rpc_connection::qt_rpc_connection(QObject *parent) : QObject(parent), bridge(new qt_rpc_connection_notify)
{
    setObjectName("rpc_bag");
}

qt_rpc_connection::~qt_rpc_connection()
{
    if (rpc) {
        try {
            rpc->clear_notifications();
        } catch (...) {
        }
        try {
            rpc->co_stop(3);
        } catch (...) {
        }
    }
    on_demand.reset();
    rpc.reset();
    bridge.reset();
}

void qt_rpc_connection::connect_rpc_signals(QObject *receiver)
{
    mirn::refc_obj<qt_rpc_connection_notify> keep = bridge;
    keep->connect_rpc_signals(receiver);
}

void qt_rpc_connection::update_rpc_signals() { connect_rpc_signals(this); }

void qt_rpc_connection::co_programs_list(const std::string &name, const std::map<std::string, std::string> *filter)
{
    std::map<std::string, std::string> f;
    if (filter)
        f = *filter;
    if (!f.count("custom")) {
        std::ifstream in(jox_utils::get_path_install() + "/customization.txt", std::ios::binary);
        if (in)
            f["custom"] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    auto custom = f.find("custom");
    if (custom != f.end() && custom->second.empty())
        f.erase(custom);
    rpc->co_programs_list(name, f, "");
}

} // namespace qel_jox
