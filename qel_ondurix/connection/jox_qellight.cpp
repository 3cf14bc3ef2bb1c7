// Before Qt: the process header has a method named like Qt's emit.
#include <mirn-rpt/data/process.h>

#include "jox_qellight.h"

#include "jox_connection.h"
#include "jox_download.h"
#include "jox_status_files.h"

#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/service/jox_svc_mon_osx.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_notification.h>
#include <QtUtils/qtutils_qellight.h>
#include <QtUtils/qtutils_util.h>

#include <osx/osx_utils.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/platform.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_jox {

const char *const download_failed_text = "Failed to download Qel Light program.";

namespace {

// On by default through the product's flag table.
flag::item flag_lock_in_native_auth("2017-12-28 lock computer in native auth", false);
flag::item flag_restart_in_console("2018-10-23 enable restart and resume in console session by default", false);
flag::item flag_norestart_all("2018-10-23 add cmdline norestart all", false);

const char headless_on[] = "--on-connect \"main?headless=true\"";

QelLight::hooks_t default_hooks()
{
    QelLight::hooks_t h;
    h.run_helper = [](const std::string &program, const std::vector<std::string> &args, long long limit_s) {
        return mirn::process::system(program, args, limit_s);
    };
    h.helper_limit_s = 60;
    h.service_exe = [] { return mirn::get_exe_path(); };
    h.launcher_made = nullptr;
    return h;
}

QelLight::hooks_t &hooks_storage()
{
    static QelLight::hooks_t h = default_hooks();
    return h;
}

bool plain_value_byte(unsigned char c)
{
    return c > 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '\\' && c != '`';
}

// "<plug-in>?<query>" with nothing that could leave its quotes.
bool allowed_value(const std::string &value)
{
    const size_t mark = value.find('?');
    if (mark == 0 || mark == std::string::npos)
        return false;
    for (size_t i = 0; i < mark; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '-')
            return false;
    }
    for (unsigned char c : value)
        if (!plain_value_byte(c))
            return false;
    return true;
}

bool event_option(const std::string &arg)
{
    if (arg.rfind("--on-", 0) != 0 || arg.size() == 5)
        return false;
    for (size_t i = 5; i < arg.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(arg[i]);
        if (!std::isalnum(c) && c != '_' && c != '-')
            return false;
    }
    return true;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void add_piece(std::string &text, const std::string &piece)
{
    if (!text.empty())
        text += " ";
    text += piece;
}

std::string client_option(const QPointer<CtrlConnection> &connection, const std::string &co_id,
                          const std::string &key)
{
    if (!connection)
        return std::string();
    try {
        return connection->definition().get_jox_client_option_tree(co_id, key);
    } catch (...) {
        return std::string();
    }
}

// The viewer's output file: this user's regular file, no link, 4 KiB.
bool read_output_file(const std::string &path, std::string &out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 4096;
    if (ok) {
        char buffer[4096];
        ssize_t n = 0;
        out.clear();
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && out.size() <= 4096)
            out.append(buffer, size_t(n));
        ok = n == 0 && out.size() <= 4096;
    }
    ::close(fd);
    return ok;
}

} // namespace

std::string filter_peer_args(const std::string &text, std::vector<std::string> *dropped)
{
    std::vector<std::string> args;
    mirn::parse_cmdline(text, args, false);
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--download-client") {
            add_piece(out, arg);
        } else if (event_option(arg) && i + 1 < args.size() && allowed_value(args[i + 1])) {
            add_piece(out, arg + " \"" + args[i + 1] + "\"");
            ++i;
        } else {
            if (dropped)
                dropped->push_back(arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : std::string("(value)"));
            // The value of a refused option goes with it.
            if (arg.rfind("--", 0) == 0 && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0)
                ++i;
        }
    }
    return out;
}

download *prepare_(const std::string &name, QPointer<CtrlConnection> connection, const QString &con_id, bool create)
{
    const std::string key = "Qel Light " + name;
    if (download *existing = download::get(key, con_id.toStdString()))
        return existing;
    if (!create || !connection)
        return nullptr;
    auto *d = new download(connection.data(), connection.data(), {{"name", key}, {"platform", mirn::platform()}},
                           con_id.toStdString(), nullptr);
    d->start_resolving(nullptr, nullptr);
    return d;
}

QelLight::hooks_t &QelLight::hooks()
{
    return hooks_storage();
}

void QelLight::reset_hooks()
{
    hooks_storage() = default_hooks();
}

QelLight::QelLight(QPointer<CtrlConnection> c, QString id)
    : QObject(c.data()), connection(std::move(c)), con_id(std::move(id))
{}

QelLight::~QelLight() = default;

QelLight *QelLight::startClient(QPointer<CtrlConnection> connection, QString con_id,
                                std::map<std::string, std::string> client_info, QString code, QString,
                                QString client_args_old, QString client_args, QString connect_id,
                                QString server_address)
{
    const char *tag = "startClient";
    auto *light = new QelLight(connection, con_id);
    light->code_ = code;
    std::vector<std::string> dropped;
    const std::string old_args = filter_peer_args(client_args_old.toStdString(), &dropped);
    const std::string new_args = filter_peer_args(client_args.toStdString(), &dropped);
    for (const std::string &name : dropped)
        jox_log(tag, "dropping client argument %1%", name);
    light->raw_args = QString::fromStdString(old_args);
    const std::string co_id = xstd::take(client_info, std::string("co_id"));
    std::string extra_args;

    const std::string recording = client_option(connection, co_id, "recording_path");
    if (!recording.empty())
        extra_args = "--on-connect \"recording?record=silent&allow_stop=false&location=" +
                     ::urlencode(recording, urlencode_strict, true) + "\"";
    if (client_option(connection, co_id, "black_screen") == "true")
        add_piece(extra_args, "--on-connect \"desktop?black=true\"");
    if (!connect_id.isEmpty())
        light->options["session"] = connect_id.toStdString();
    if (!server_address.isEmpty())
        light->options["server"] = server_address.toStdString();
    light->options["lock_computer"] = client_option(connection, co_id, "lock_computer");
    const bool native = xstd::take(client_info, std::string("native_auth")) == "true";
    if (flag_lock_in_native_auth.enabled() && native)
        light->options["lock_computer"] = "true";
    if (flag_disable_lock_and_native_old.enabled() && !osx::is_os_version_or_later(10, 10)) {
        light->options.erase("lock_computer");
        // A user who entered with this computer's own account must find the
        // screen locked; without the lock the start is refused rather than
        // opened on an unlocked desktop.
        if (native) {
            jox_log(tag, "refusing a natively authenticated start without a screen lock");
            QMetaObject::invokeMethod(light, "done", Qt::QueuedConnection,
                                      Q_ARG(QString, QString::fromUtf8(jox_service::start_failed_text)));
            return light;
        }
    }
    if (!new_args.empty())
        add_piece(extra_args, new_args);

    bool headless = false;
    if (flag_enable_headless_mode.enabled()) {
        const std::string allow = client_option(connection, co_id, "allow_headless");
        const bool allowed = allow == "true" || (allow.empty() && is_server_settings("allow_headless", "1"));
        if (!allowed)
            replace_all(extra_args, "headless=true", "hless=false");
        headless = extra_args.find(headless_on) != std::string::npos;
    } else {
        replace_all(extra_args, "headless=true", "hless=false");
    }
    // The raw text may carry a headless request too; it counts only where
    // the extra text allows it.
    {
        std::string raw = light->raw_args.toStdString();
        if (!headless)
            replace_all(raw, "headless=true", "hless=false");
        light->raw_args = QString::fromStdString(raw);
    }

    bool use_installed = false;
    if (extra_args.find("--download-client") == std::string::npos) {
        const std::string stored = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\download_client");
        if (stored == "true")
            use_installed = false;
        else if (stored == "false")
            use_installed = true;
        else
            use_installed = !is_server_settings("force_download_client", "1");
    }

    if (headless || use_installed) {
        if (!headless) {
            jox_log(tag, "preparing kvsc daemon...");
            try {
                hooks().run_helper(jox_utils::get_path_install_exe("kvsc_daemon"),
                                   {"--service-check", "--service-install"}, hooks().helper_limit_s);
            } catch (const mirn::exception &e) {
                jox_log(tag, "error checking daemon: %1%", e.description());
            }
        }
        jox_log(tag, "starting qellight fast ...");
        const std::string host = jox_utils::get_path_install_exe("QelLightFast");
        jox_log(tag, "try running fast light: %1%", host);
        if (mirn::file_exists(host)) {
            // The host runs as the console's user and writes its own status
            // files there: the folder is the shared sticky one.
            make_status_dir();
            std::string grid;
            if (connection)
                grid = connection->definition().grid_conf;
            extra_args += " --grid-conf \"" + grid + "\" --status-path \"" + jox_utils::get_path("status") +
                          "\" --external-gui \"" + hooks().service_exe() + "\"";
            light->raw_args += QStringLiteral(" ") + QString::fromStdString(extra_args);
            light->exe_path = host;
            light->bootexe(QByteArray());
            return light;
        }
    } else {
        replace_all(extra_args, "--download-client", "");
    }

    jox_log(tag, "using program with cmd line [%1%]", extra_args);
    if (download *earlier = prepare_("Client", connection, con_id, false))
        earlier->start_resolving(light, SLOT(bootexe_dummy(QByteArray)));
    if (!connection) {
        light->bootexe(QByteArray());
        return light;
    }
    auto *d = new download(connection.data(), connection.data(),
                           {{"name", "Qel Light Client"}, {"platform", mirn::platform()}}, con_id.toStdString(),
                           nullptr);
    d->prefix_key = "cmdline";
    d->prefix_value = extra_args;
    d->start_resolving(light, SLOT(bootexe(QByteArray)));
    return light;
}

void QelLight::bootexe(QByteArray program)
{
    const char *tag = "qel_jox::QelLight::bootexe";
    if (program.isEmpty() && exe_path.empty()) {
        jox_log(tag, "download failed ...");
        done(false);
        return;
    }
    jox_log(tag, "exe downloaded ...");
    if (code_.isEmpty()) {
        // The viewer road.
        jox_log(tag, "starting desk ...");
        update_progress(QCoreApplication::translate("qel_jox::QelLight", "Starting Qel Light ..."));
        auto *launcher = new QtUtils::QelLight(program);
        QObject::connect(launcher, &QtUtils::QelLight::done, this, qOverload<bool>(&QelLight::done));
        QObject::connect(launcher, &QtUtils::QelLight::status, this, &QelLight::status);
        try {
            launcher->addArg(QStringLiteral("--auto-close"));
            launcher->addArg(QStringLiteral("--qeljox"));
            launcher->addArg(QStringLiteral("--get-code"));
            QString user, password, web, custom;
            if (connection) {
                user = connection->get_setting(QStringLiteral("light::desk_username"));
                password = connection->get_setting(QStringLiteral("light::desk_password"));
                web = connection->get_setting(QStringLiteral("light::web_session"));
                custom = connection->get_setting(QStringLiteral("light::desk_boot_custom"));
            }
            launcher->addArg(QStringLiteral("--username"), user);
            // Secrets travel in the launcher's owner-only file.
            if (!password.isEmpty())
                launcher->addSecretArg(QStringLiteral("--password"), password);
            if (!web.isEmpty())
                launcher->addSecretArg(QStringLiteral("--web-login"), web);
            const std::string boot = filter_peer_args(custom.toStdString(), nullptr);
            if (!boot.empty())
                launcher->addRawArgs(QString::fromStdString(boot));
            else
                launcher->addArg(QStringLiteral("--on-load"), QStringLiteral("main?sticky&pos=rightbottom"));
        } catch (const mirn::exception &e) {
            jox_log(tag, "bad viewer argument: %1%", e.description());
        }
        if (!con_id.isEmpty()) {
            std::unique_ptr<QFile> file(QtUtils::temporaryFile(QStringLiteral("qel_jox_connect_"), QStringLiteral(".qel")));
            if (file) {
                output_file = QDir::toNativeSeparators(QFileInfo(*file).absoluteFilePath());
                file->close();
            }
            if (!output_file.isEmpty()) {
                launcher->ownOutputFile = false;
                launcher->addArg(QStringLiteral("--output-file"), output_file);
            }
            QObject::connect(launcher, &QtUtils::QelLight::code, this, qOverload<QString>(&QelLight::code));
        }
        launcher->start();
        return;
    }
    jox_log(tag, "starting client ...");
    auto *launcher = new jox_service::JOXMonitor(program);
    QObject::connect(launcher, &jox_service::JOXMonitor::done, this, qOverload<QString>(&QelLight::done));
    const std::string session_option = xstd::take(options, std::string("session"));
    try {
        launcher->addArg(QStringLiteral("--auto-close"));
        launcher->addArg(QStringLiteral("--qeljox"));
        launcher->addArg(QStringLiteral("--connect"), code_);
        const long session = session_option.empty() ? -1 : long(std::atol(session_option.c_str()));
        if (session_option.empty() ||
            (flag_restart_in_console.enabled() && jox_service::is_console_session(session)))
            launcher->addArg(QStringLiteral("--on-connect"), QStringLiteral("desktop?show&control&restart=begin"));
        else if (flag_norestart_all.enabled())
            launcher->addArg(QStringLiteral("--on-connect"), QStringLiteral("desktop?show&control&norestart=all"));
        else
            launcher->addArg(QStringLiteral("--on-connect"), QStringLiteral("desktop?show&control"));
        const std::string server = xstd::take(options, std::string("server"));
        if (!server.empty()) {
            jox_log(tag, "adding hint %1%", server);
            launcher->addArg(QStringLiteral("--proxy-address-hint"), QString::fromStdString(server));
        }
        if (!raw_args.isEmpty())
            launcher->addRawArgs(raw_args);
        else
            launcher->addArg(QStringLiteral("--on-load"), QStringLiteral("main?sticky&pos=rightbottom"));
        jox_log(tag, "starting in: %1%", session);
        if (hooks().launcher_made)
            hooks().launcher_made(launcher);
        if (!exe_path.empty())
            launcher->start_exe(session, exe_path, options);
        else
            launcher->start(session, options);
    } catch (const mirn::exception &e) {
        // A code with a line break cannot be an argument: nothing starts.
        jox_log(tag, "cannot build the command line: %1%", e.description());
        delete launcher;
    }
}

void QelLight::bootexe_dummy(QByteArray) {}

void QelLight::done(bool ok)
{
    done(ok ? QString() : QString::fromUtf8(download_failed_text));
}

void QelLight::done(QString text)
{
    if (m_reported)
        return;
    m_reported = true;
    jox_log("qel_jox::QelLight::done", "sending start status: %1%", text.toStdString());
    if (!con_id.isEmpty() && !code_.isEmpty() && connection)
        connection->send_start(con_id.toStdString(), text.toStdString());
    if (popup)
        popup->accept();
    deleteLater();
}

void QelLight::code(QString reported)
{
    const char *tag = "qel_jox::QelLight::code";
    jox_log(tag, "sending code");
    update_progress(QCoreApplication::translate("qel_jox::QelLight", "Sending Qel Light code ..."));
    std::string word2, word3, word4;
    std::string the_code = reported.toStdString();
    if (!output_file.isEmpty()) {
        jox_log(tag, "reading session data");
        const std::string path = QFile::encodeName(output_file).toStdString();
        std::string text;
        if (read_output_file(path, text)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            std::vector<std::string> words;
            size_t from = 0;
            for (;;) {
                const size_t blank = text.find(' ', from);
                words.push_back(text.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
                if (blank == std::string::npos)
                    break;
                from = blank + 1;
            }
            if (!words.empty() && !words[0].empty()) {
                jox_log(tag, "overriding old code: %1% with new: %2%", the_code, words[0]);
                the_code = words[0];
            }
            if (words.size() >= 2) {
                word2 = words[1];
                word3 = words.size() >= 3 ? words[2] : std::string();
                if (words.size() >= 4)
                    word4 = words[3];
                if (!con_id.isEmpty() && connection && connection->rpc) {
                    try {
                        connection->rpc->co_send_session_start(con_id.toStdString(), word2, word3);
                    } catch (...) {
                    }
                }
            }
        }
        ::unlink(path.c_str());
    }
    if (connection && connection->rpc) {
        try {
            static_cast<control_rpc *>(connection->rpc.raw())
                ->send_code(con_id.toStdString(), the_code, word2, std::string(), std::string(), word4);
        } catch (...) {
        }
    }
}

void QelLight::status(bool connected, bool streaming, bool viewing)
{
    QString text;
    if (connected) {
        if (streaming)
            text += QCoreApplication::translate("qel_jox::QelLight", "Streaming desktop");
        if (viewing)
            text += QCoreApplication::translate("qel_jox::QelLight", "Viewing remote desktop");
        if (!streaming && !viewing)
            text = QCoreApplication::translate("qel_jox::QelLight", "Connected to client");
    } else {
        text = QCoreApplication::translate("qel_jox::QelLight", "Waiting client to connect ...");
    }
    update_progress(text);
}

void QelLight::update_progress(QString text)
{
    // The service has no screen; only the GUI shows the popup.
    if (control_rpc::g_server_mode.load() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    if (!popup)
        popup = QtUtils::createNotification();
    QtUtils::changeNotification(popup, text, QString(), QIcon());
    popup->show();
}

void QelLight::startPreparing(const std::string &name, QPointer<CtrlConnection> connection, QString con_id)
{
    prepare_(name, std::move(connection), con_id, true);
}

QelLight *QelLight::startDesk(QPointer<CtrlConnection> connection, QString con_id)
{
    auto *light = new QelLight(connection, con_id);
    download *d = prepare_("Desk", connection, con_id, true);
    if (!d) {
        light->bootexe(QByteArray());
        return light;
    }
    d->start_resolving(light, SLOT(bootexe(QByteArray)));
    return light;
}

} // namespace qel_jox
