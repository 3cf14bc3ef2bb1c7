// Before any Qt header: its "emit" macro would eat a method name there.
#include <mirn-rpt/data/process.h>
#include "jox_guarded.h"
#include "jox_typed_rpc.h"

#include "jox_download.h"

#include "qt_rpc_connection.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_notification.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/tr_engine.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QMetaMethod>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_jox {

std::map<std::string, download *> download::g_downloads;

namespace {

const char tag[] = "jox_download";
const char context[] = "qel_jox::download";

QString tr(const char *source) { return QCoreApplication::translate(context, source); }

// A value from the server inside a markup template: escaped, so it stays
// text.
QString html_arg(const std::string &value) { return QString::fromStdString(mirn::tr_escape_argument("html", value)); }

QString percent_text(unsigned long long percent)
{
    return tr("[output=html]<_arg _T=\"percent\">%1</_arg>%").arg(html_arg(std::to_string(percent)));
}

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool plain_component(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!name_char(c))
            return false;
    return true;
}

// The file's base name: the server's name only when it is one harmless
// component, else one made of the application's name.
std::string base_name(const std::string &name)
{
    const std::string head = name.substr(0, name.find('.'));
    if (plain_component(head))
        return head;
    std::string app;
    for (char c : QCoreApplication::applicationName().toStdString())
        if (name_char(c))
            app += c;
    return app + "_tmp";
}

bool parse_u64(const std::string &text, unsigned long long &out)
{
    if (text.empty())
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned long long next = out * 10 + static_cast<unsigned long long>(c - '0');
        if (next / 10 != out)
            return false;
        out = next;
    }
    return true;
}


} // namespace

download::hooks_t &download::hooks()
{
    static hooks_t h;
    static bool made = false;
    if (!made) {
        made = true;
        reset_hooks();
    }
    return h;
}

void download::reset_hooks()
{
    hooks_t &h = hooks();
    h.temp_dir.clear();
    h.run = [](const std::string &program, const std::vector<std::string> &args) {
        mirn::process::system(program, args, -1);
    };
}

download::download(QObject *parent, qt_rpc_connection *connection, const string_map &info, const std::string &id,
                   QWidget *w)
    : QObject(parent), program_info(info), con_id(id)
{
    if (connection)
        rpc = connection->rpc;
    program_info["raw_executable"] = "1";
    auto name = program_info.find("name");
    if (name != program_info.end())
        registry_key = name->second;
    if (!registry_key.empty()) {
        registry_key += "::" + con_id;
        auto taken = g_downloads.find(registry_key);
        if (taken != g_downloads.end() && taken->second) {
            registry_key.clear();
        } else {
            jox_log(tag, "have %1%", registry_key);
            g_downloads[registry_key] = this;
        }
    }
    if (w) {
        window = w;
        notification = QtUtils::createNotification();
        QObject::connect(w, &QObject::destroyed, notification.data(), &QObject::deleteLater);
        QObject::connect(notification.data(), &QDialog::rejected, this, &download::stop_download);
        QObject::connect(notification.data(), &QDialog::rejected, this, &QObject::deleteLater);
    }
    jox_log(tag, "starting download");
    if (connection)
        connection->connect_rpc_signals(this);
}

download::~download()
{
    if (!registry_key.empty()) {
        jox_log(tag, "clearing %1%", registry_key);
        auto it = g_downloads.find(registry_key);
        if (it != g_downloads.end() && it->second == this)
            g_downloads.erase(it);
    }
    if (notification)
        notification->accept();
    Q_EMIT downloaded(QByteArray());
}

download *download::get(const std::string &name, const std::string &con_id)
{
    auto it = g_downloads.find(name + "::" + con_id);
    return it == g_downloads.end() ? nullptr : it->second;
}

QDialog *download::popup() const { return notification.data(); }

void download::start_resolving(QObject *receiver, const char *member)
{
    jox_log(tag, "started resolving");
    deliver_on_done = receiver && member;
    if (deliver_on_done)
        QObject::connect(this, SIGNAL(downloaded(QByteArray)), receiver, member);
    if (!data.empty() && deliver_on_done) {
        finalize();
        return;
    }
    if (resolving)
        return;
    resolving = true;
    program_info.erase("file_name");
    string_map request = program_info;
    if (!request.count("custom")) {
        std::ifstream in(jox_utils::get_path_install() + "/customization.txt", std::ios::binary);
        if (in)
            request["custom"] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    auto custom = request.find("custom");
    if (custom != request.end() && custom->second.empty())
        request.erase(custom);
    jox_log(tag, "resolving: %1%", ::cgi_get_param(request, urlencode_strict));
    guarded([&] { typed(rpc)->co_programs_list(request["name"], request, con_id); });
}

void download::on_rpc_program_list(std::vector<std::map<std::string, std::string>> list,
                                   std::map<std::string, std::string> filter, std::string id)
{
    if (id != con_id)
        return;
    if (!list.empty() && !list.front().empty()) {
        program_info = list.front();
        jox_log(tag, "starting file download");
        start_download(filter);
        return;
    }
    jox_log(tag, "failed to resolve");
    deleteLater();
}

void download::start_download(const string_map &filter)
{
    string_map request = filter;
    if (!prefix_key.empty() && !prefix_value.empty()) {
        std::string &value = request[prefix_key];
        value = value.empty() ? prefix_value : prefix_value + " " + value;
    }
    jox_log(tag, "starting download %1%(%2%): %3%", program_info["file_name"], raw_executable ? "1" : "0",
            ::cgi_get_param(request, urlencode_strict));
    guarded([&] { typed(rpc)->co_programs_start(program_info["file_name"], con_id, request, raw_executable); });
}

void download::start_download_icon()
{
    if (program_info["file_name"].empty())
        program_info["file_name"] = program_info["icon"];
    jox_log(tag, "starting icon download %1%", program_info["file_name"]);
    guarded([&] { typed(rpc)->co_get_icon(program_info["co_id"], program_info["file_name"]); });
}

void download::stop_download()
{
    jox_log(tag, "stopping download");
    guarded([&] { typed(rpc)->co_programs_stop(program_info["file_name"]); });
}

void download::on_rpc_download_status(std::string file, std::string status, std::string text, qulonglong total)
{
    auto name = program_info.find("file_name");
    if (name == program_info.end() || file != name->second)
        return;
    QString progress;
    if (status == "start") {
        program_info["extracted_filename"] = text;
        if (program_info["size"].empty())
            program_info["size"] = std::to_string(total);
        progress = percent_text(0);
    } else if (status == "canceled" || status == "error") {
        deleteLater();
    } else if (status == "data") {
        unsigned long long received = 0, size = 0;
        parse_u64(text, received);
        parse_u64(program_info["size"], size);
        unsigned long long percent = size / 10 == 0 ? 0 : received * 10 / (size / 10);
        if (percent > 100)
            percent = 100;
        progress = percent_text(percent);
    } else if (status == "done") {
        jox_log(tag, "downloaded file %1%(%2%)", file, raw_executable ? "1" : "0");
        update_progress(tr("100%"));
        try {
            data = raw_executable ? jox::control_rpc::unpack_signed(mirn::netbuf::from_string(text))
                                  : mirn::netbuf::from_string(text);
        } catch (...) {
        }
        if (deliver_on_done)
            finalize();
        return;
    } else {
        jox_log(tag, "download status %1%", text);
        progress = html_arg(text);
    }
    if (!progress.isEmpty())
        update_progress(progress);
}

void download::finalize()
{
    jox_log(tag, "finalize download");
    try {
        static const QMetaMethod with_info = QMetaMethod::fromSignal(
            static_cast<void (download::*)(std::map<std::string, std::string>, std::string)>(&download::downloaded));
        static const QMetaMethod with_bytes =
            QMetaMethod::fromSignal(static_cast<void (download::*)(QByteArray)>(&download::downloaded));
        const std::string bytes = data.to_string();
        if (isSignalConnected(with_info)) {
            Q_EMIT downloaded(program_info, bytes);
            QObject::disconnect(this, with_info, nullptr, QMetaMethod());
        } else if (isSignalConnected(with_bytes)) {
            Q_EMIT downloaded(QByteArray(bytes.data(), static_cast<int>(bytes.size())));
            QObject::disconnect(this, with_bytes, nullptr, QMetaMethod());
        } else if (program_info.count("extracted_filename")) {
            execute_binary(program_info["extracted_filename"],
                           QByteArray(bytes.data(), static_cast<int>(bytes.size())));
            program_info.erase("extracted_filename");
        }
        deleteLater();
    } catch (...) {
        jox_log(tag, "failed to extract file");
        update_progress(tr("Failed to extract file."));
    }
}

void download::update_progress(const QString &progress)
{
    std::string name = program_info["name"];
    if (name.empty()) {
        name = program_info["file_name"];
        auto extracted = program_info.find("extracted_filename");
        if (extracted != program_info.end())
            name = extracted->second;
    }
    const QString label = QString::fromStdString(name).left(32);
    const QString title =
        tr("[]Downloading file <_arg _T=\"file_name\">%1</_arg>").arg(html_arg(label.toStdString()));
    const QString full = progress.isEmpty() ? title : title + "\n" + progress;
    if (!notification)
        return;
    QObject *w = window.data();
    const QMetaObject *meta = w ? w->metaObject() : nullptr;
    if (meta && meta->indexOfMethod("ShowProgressEx(QString,QString)") >= 0) {
        QMetaObject::invokeMethod(w, "ShowProgressEx", Qt::DirectConnection, Q_ARG(QString, title),
                                  Q_ARG(QString, progress));
        return;
    }
    if (meta && meta->indexOfMethod("ShowProgress(QString)") >= 0) {
        QMetaObject::invokeMethod(w, "ShowProgress", Qt::DirectConnection, Q_ARG(QString, full));
        return;
    }
    QtUtils::changeNotification(notification.data(), full, QString(), QIcon());
    if (window) {
        const QRect outer(window->mapToGlobal(QPoint(0, 0)), window->size());
        QRect box = notification->frameGeometry();
        box.moveCenter(outer.center());
        notification->move(box.topLeft());
    }
    notification->show();
}

std::string download::execute_binary(const std::string &name, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::string();
    const std::string base = base_name(name);
    std::string parent = hooks().temp_dir;
    if (parent.empty())
        parent = QDir::tempPath().toStdString();
    // A folder of our own, made fresh: nobody else can have planted or can
    // swap the file between its write and its start.
    std::string folder = parent + "/" + base + "_XXXXXX";
    if (!::mkdtemp(folder.data())) {
        jox_log(tag, "cannot create a folder for the download: %1%", std::to_string(errno));
        return std::string();
    }
    const std::string path = folder + "/" + base + ".bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        jox_log(tag, "cannot create the downloaded file: %1%", std::to_string(errno));
        return std::string();
    }
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool closed = ::close(fd) == 0;
    if (written != bytes.size() || !closed) {
        jox_log(tag, "cannot write the downloaded file %1%", path);
        return std::string();
    }
    jox_log(tag, "performing changes on file: %1%", path);
    const std::string sudo = mirn::system_path("/usr/bin/sudo");
    const std::string user = "#" + std::to_string(::getuid());
    jox_log(tag, "running: %1% %2% %3% %4%", sudo, "-u", user, path);
    try {
        hooks().run(sudo, {"-u", user, path});
    } catch (const mirn::exception &e) {
        jox_log(tag, "failed to start the downloaded upgrade with err: %1%", std::string(e.what()));
        return std::string();
    } catch (...) {
        jox_log(tag, "failed to start the downloaded upgrade");
        return std::string();
    }
    return path;
}

} // namespace qel_jox
