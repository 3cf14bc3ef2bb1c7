// Operator access and consent on the per-grid connection object: the
// accessed side's consent question, code request, session start and start
// report; the accessing side's password answer, viewer start and the
// servers' and remote computers' error texts.
#include "jox_connection.h"
#include "jox_typed_rpc.h"
#include "jox_guarded.h"
#include "jox_qellight.h"
#include "jox_tray_process.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/service/jox_svc_mon_osx.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/data/tr_engine.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextDocumentFragment>

#include <algorithm>
#include <cstring>

namespace qel_jox {

namespace {


// A decimal integer, 0 when it is none.
long decimal(const std::string &text)
{
    if (text.empty())
        return 0;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() || errno == ERANGE ? 0 : value;
}

std::string hex_decode(const std::string &hex)
{
    std::string out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::string();
        out += char(hi * 16 + lo);
    }
    return out;
}

// Wipes a secret's bytes before the string lets them go.
void wipe(std::string &secret)
{
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

// A server or remote text for a "[output=html]" template: escaped first.
QString escaped(const QString &text)
{
    return QString::fromStdString(mirn::tr_escape_argument("html", text.toStdString()));
}

// A window title from an "[output=html]" template: the markup with its
// escaped arguments, shown as the plain text it stands for.
QString plain_title(const QString &markup)
{
    QString text = markup;
    if (text.startsWith(QLatin1String("[output=html]")))
        text = text.mid(13);
    return QTextDocumentFragment::fromHtml(text).toPlainText();
}

} // namespace

void CtrlConnection::on_rpc_can_start_light(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                                            const std::string &start_in)
{
    const char *tag = "jox_connection";
    jox_log(tag, "can start client %1%", rid);
    const std::string co_id = xstd::take(usr_info, std::string("co_id"));
    std::map<std::string, std::string> options;
    for (const char *key : {"notify_show", "notify_allow_reject", "notify_timeout", "notify_reject_default"}) {
        std::string value;
        guarded([&] { value = m_def.get_jox_client_option_tree(co_id, key); });
        options[key] = value;
    }
    if (options["notify_allow_reject"] != "true")
        options["notify_reject_default"] = "false";
    options["username"] = xstd::take(usr_info, std::string("username"));
    auto consent = usr_info.find("user_consent");
    if (consent != usr_info.end()) {
        options["notify_show"] = "true";
        options["notify_allow_reject"] = "true";
        options["notify_reject_default"] = "true";
        const long timeout =
            std::clamp(decimal(xstd::take(usr_info, std::string("user_consent_timeout"))), 30L, 180L);
        options["notify_timeout"] = std::to_string(timeout);
        options["notify_msg"] = consent->second;
        jox_log(tag, "using user consent delay:%1%s", timeout);
    } else {
        auto msg = usr_info.find("notify_msg");
        if (msg != usr_info.end())
            options["notify_msg"] = msg->second;
    }
    if (options["notify_show"] != "true") {
        continue_start_light(rid, QString());
        return;
    }
    guarded([&] { typed(rpc)->send_progress(rid, "Waiting for remote user to allow access...", nullptr); });
    const long long selector = start_in.empty() ? -1 : (long long)std::atoll(start_in.c_str());
    guarded([&] {
        mirn::netbuf packet;
        mirn_packet<long long>::push(packet, selector);
        mirn_packet<int>::push(packet, int(decimal(options["notify_timeout"])));
        mirn_packet<std::string>::push(packet, std::string("notify_show"));
        rpc->co_send_2_jox_cli(rid, packet, mirn::netbuf());
    });
    jox_log(tag, "starting notification check \"%1%\" ...", cgi_get_param(options, urlencode_strict));
    auto *tray = new JOXTrayProcess(this, rid);
    QObject::connect(tray, &JOXTrayProcess::sig_done, this,
                     [this](std::string id, QString status) { continue_start_light(id, status); });
    auto *monitor = new jox_service::JOXMonitor(QByteArray());
    QObject::connect(monitor, &jox_service::JOXMonitor::done, tray, &JOXTrayProcess::done);
    monitor->start_exe(long(selector), jox_utils::get_path_install_exe("QelOndurixQuestion"), options);
}

void CtrlConnection::continue_start_light(const std::string &con_id, const QString &status)
{
    if (!status.isEmpty()) {
        send_start(con_id, status.toUtf8().toStdString());
        return;
    }
    if (!rpc) {
        jox_log("jox_connection", "control RPC gone: code of %1% not asked for", con_id);
        return;
    }
    guarded([&] { typed(rpc)->send_get_code(con_id); });
}

void CtrlConnection::on_rpc_use_code(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                                     const std::string &code, const std::string &client_link,
                                     const std::string &client_args_old, const std::string &client_args,
                                     const std::string &sid, const std::string &server_id)
{
    jox_log("jox_connection", "starting Client from %1% (code = %2%) (session = %3%) (server = %4%)", rid, code, sid,
            server_id);
    QelLight::startClient(QPointer<CtrlConnection>(this), QString::fromStdString(rid), usr_info,
                          QString::fromStdString(code), QString::fromStdString(client_link),
                          QString::fromStdString(client_args_old), QString::fromStdString(client_args),
                          QString::fromStdString(sid), QString::fromStdString(server_id));
}

void CtrlConnection::send_start(const std::string &con, const std::string &status)
{
    if (con.empty())
        return;
    if (!rpc) {
        jox_log("jox_connection", "control RPC gone: start status for %1% not sent", con);
        return;
    }
    guarded([&] { typed(rpc)->send_light_start(con, status); });
}

void CtrlConnection::on_rpc_jox_password(const std::string &conid,
                                         const std::map<std::string, std::string> &authenticate)
{
    if (!authenticate.count("chmd5")) {
        handle_error_code_inner("remote_msg", QCoreApplication::translate(
                                                  "qel_jox", "None of authentication schemes are present. "
                                                             "Cannot access remote computer."));
        return;
    }
    QelLight::startPreparing("Desk", QPointer<CtrlConnection>(this), QString::fromStdString(conid));
    std::map<std::string, std::string> request = authenticate;
    request["conid"] = conid;
    request["description"] = "Please enter correct password to access remote computer.";
    request["tr"] = "Access Password";
    QString user, password;
    const bool accepted = hooks().enter_password(
        "Access Password", QCoreApplication::translate("Access Password", "Enter password"),
        QCoreApplication::translate("Access Password", "Please enter correct password to access remote computer."),
        user, password, 1);
    if (accepted) {
        request["password"] = password.toUtf8().toStdString();
        password.fill(QChar(0));
    } else {
        request.erase("conid");
    }
    send_jox_password(std::move(request));
}

void CtrlConnection::send_jox_password(std::map<std::string, std::string> data)
{
    auto secret = data.find("password");
    const std::string conid = xstd::take(data, std::string("conid"));
    if (conid.empty()) {
        if (secret != data.end())
            wipe(secret->second);
        handle_error_code_inner("remote_msg",
                                QCoreApplication::translate("qel_jox", "User canceled connection to remote computer."));
        return;
    }
    std::map<std::string, std::string> answer;
    if (data.count("user_consent")) {
        answer["user_consent"] = data["user_consent"];
    } else if (data.count("chmd5")) {
        std::string digest;
        auto given = data.find("password_md5");
        if (given != data.end())
            digest = hex_decode(given->second);
        else if (secret != data.end())
            digest = mirn::get_md5(secret->second);
        answer["chmd5"] = mirn::get_md5(data["chmd5"] + digest);
        wipe(digest);
        auto note = data.find("notify_message");
        if (note != data.end() && !note->second.empty())
            answer["notify_message"] = note->second;
    }
    if (secret != data.end())
        wipe(secret->second);
    guarded([&] { rpc->co_start_qellight(conid, answer); });
}

void CtrlConnection::on_rpc_get_code(const std::string &rid)
{
    jox_log("jox_connection", "starting Desk on %1%", rid);
    QelLight::startDesk(QPointer<CtrlConnection>(this), QString::fromStdString(rid));
}

void CtrlConnection::on_rpc_handle_error_code(const std::string &err_code, const std::vector<std::string> &items)
{
    if (items.size() < 2)
        return;
    QString message = QCoreApplication::translate(items[0].c_str(), items[1].c_str());
    for (size_t i = 2; i < items.size(); ++i)
        message = message.arg(QString::fromUtf8(items[i].c_str(), int(items[i].size())), 0, QChar(' '));
    handle_error_code_inner(err_code, message);
}

void CtrlConnection::handle_error_code_inner(const std::string &err_code, const QString &message)
{
    jox_log("jox_connection", "on_rpc_handle_error_code %1% - %2%", err_code, message.toStdString());
    if (control_rpc::g_server_mode.load()) {
        jox_log("jox_connection", "service mode ...");
        return;
    }
    QString server;
    guarded([&] { server = QString::fromStdString(m_def.get_server()); });
    auto box = [&](const QString &title) {
        // The message is a plain text: it comes from a server or a remote
        // computer.
        bool shown = false;
        if (parent())
            shown = QMetaObject::invokeMethod(parent(), "ShowMessageBox", Qt::DirectConnection, Q_ARG(QString, title),
                                              Q_ARG(QString, message));
        if (!shown)
            hooks().warn(title, message);
    };
    if (err_code == "show_error") {
        box(plain_title(
            QCoreApplication::translate("qel_jox", "[output=html]Message from <_arg _T=\"server\">%1</_arg>")
                .arg(escaped(server))));
    } else if (err_code == "remote_msg") {
        box(QCoreApplication::translate("qel_jox", "Message from remote computer"));
    } else if (err_code == "login") {
        Q_EMIT sig_loginStatus(QCoreApplication::translate("qel_jox", "<b>Login failed.</b><br/>") +
                               message.toHtmlEscaped());
        Q_EMIT sig_notifyStatus();
    } else if (err_code == "need_login" && rpc) {
        QString user, password;
        guarded([&] {
            user = QString::fromStdString(m_def.get_user());
            std::string stored = m_def.get_user_password();
            password = QString::fromStdString(stored);
            wipe(stored);
        });
        const QString text =
            QCoreApplication::translate("Login Password", "[output=html]Please enter the correct username and password "
                                                          "if Qel account on <_arg _T=\"server\">%1</_arg>")
                .arg(escaped(server));
        if (hooks().enter_password("Login Password", QCoreApplication::applicationName(), text, user, password, 0) &&
            !user.isEmpty()) {
            guarded([&] {
                xstd::set_config_string_ex(m_def.location, m_def.get_user_conf() + "\\username",
                                           user == QLatin1String("-") ? std::string() : user.toStdString(),
                                           xstd::file);
            });
            guarded([&] {
                std::string typed_password = password.toUtf8().toStdString();
                m_def.set_user_password(typed_password, xstd::file);
                wipe(typed_password);
            });
        }
        password.fill(QChar(0));
    }
}

} // namespace qel_jox
