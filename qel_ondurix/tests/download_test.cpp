// Program and icon downloads: the registry, resolving and the tag match,
// the start request and its prefix, the statuses and their progress texts,
// delivery through the signed-package check, pre-fetching, the start of a
// downloaded program, and the downloads the server connection starts.
#include "ctrl_connection_support.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_download.h>

#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ondurix_test {
namespace {

using qel_jox::download;
using string_map = std::map<std::string, std::string>;

// The server's start requests, stops and icon requests, recorded.
class recording_connection : public test_connection {
public:
    using test_connection::test_connection;
    struct start {
        std::string name, client;
        string_map options;
        bool signed_format;
    };
    std::vector<start> starts;
    std::vector<std::string> stops;
    std::vector<std::pair<std::string, std::string>> icons;

    void co_programs_start(const std::string &name, const std::string &client, const string_map &options,
                           bool signed_format) override
    {
        starts.push_back({name, client, options, signed_format});
    }
    void co_programs_stop(const std::string &name) override { stops.push_back(name); }
    void co_get_icon(const std::string &co_id, const std::string &name) override { icons.emplace_back(co_id, name); }
};

// A window with the progress method a settings window has.
class progress_window : public QWidget {
    Q_OBJECT
public:
    std::vector<std::pair<std::string, std::string>> shown;
    Q_INVOKABLE void ShowProgressEx(QString title, QString progress)
    {
        shown.emplace_back(title.toStdString(), progress.toStdString());
    }
};

class bytes_receiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> got;
public Q_SLOTS:
    void take(QByteArray bytes) { got.push_back(bytes.toStdString()); }
};

// A signed package of inline parts, as the server streams it.
std::string package(const std::vector<std::string> &parts, const std::string &digest, int type)
{
    std::vector<mirn_pack::program_part> list;
    for (const std::string &p : parts)
        list.push_back({true, p, false});
    return mirn_pack::program_package(list, type, digest);
}

std::string sha512(const std::string &bytes) { return mirn_pack::program_digest({{true, bytes, false}}); }

class Download : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        download::reset_hooks();
        download::hooks().run = [this](const std::string &program, const std::vector<std::string> &args) {
            runs.push_back({program, args});
        };
        rpc = new recording_connection(stored_def("Grid One"));
        rpc->channel = 3;
        holder = rpc;
        connection = std::make_unique<qel_jox::qt_rpc_connection>();
        connection->rpc = mirn::refc_obj<jox::control_rpc>(rpc);
    }
    void TearDown() override
    {
        connection.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        download::reset_hooks();
        download::g_downloads.clear();
        holder.reset();
        qt_connection_test::TearDown();
    }
    qel_jox::qt_rpc_connection_notify &bridge() { return *connection->bridge; }
    // Runs the deletions the download scheduled.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    download *make(const string_map &info, const std::string &tag = "c1", QWidget *window = nullptr)
    {
        return new download(connection.get(), connection.get(), info, tag, window);
    }
    void status(const std::string &file, const std::string &what, const std::string &text, uint64_t total = 0)
    {
        bridge().download_status(file, what, text, total);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    recording_connection *rpc = nullptr;
    mirn::refc_obj<recording_connection> holder;
    std::unique_ptr<qel_jox::qt_rpc_connection> connection;
};

TEST_F(Download, RegistersUnderNameAndTagOnceAndClearsOnDestruction)
{
    QPointer<download> first = make({{"name", "Viewer"}});
    QPointer<download> second = make({{"name", "Viewer"}});
    EXPECT_EQ(download::get("Viewer", "c1"), first.data());
    EXPECT_EQ(second->key(), "");
    delete second.data();
    EXPECT_EQ(download::get("Viewer", "c1"), first.data());
    delete first.data();
    EXPECT_EQ(download::get("Viewer", "c1"), nullptr);
}

TEST_F(Download, ResolvesOnlyTheAnswerWithItsOwnTag)
{
    write(install + "/customization.txt", "brand=x");
    QPointer<download> d = make({{"name", "Viewer"}, {"file_name", "old"}});
    d->start_resolving(nullptr, nullptr);
    d->start_resolving(nullptr, nullptr);
    ASSERT_TRUE(rpc->wait_sent("programs_list_2", 1, 1000));
    mirn::netbuf list = rpc->packet("programs_list_2");
    std::string tag;
    string_map request;
    mirn_packet<string_map>::pop(list, request);
    mirn_packet<std::string>::pop(list, tag);
    EXPECT_EQ(tag, "c1");
    EXPECT_EQ(request["custom"], "brand=x");
    EXPECT_EQ(request.count("file_name"), 0u);
    EXPECT_EQ(rpc->sent().size(), 1u) << "the second call sends nothing";

    bridge().program_list({{{"file_name", "viewer.bin"}}}, {{"cmdline", "-x"}}, "c2");
    EXPECT_TRUE(rpc->starts.empty());
    bridge().program_list({{{"file_name", "viewer.bin"}, {"name", "Viewer"}}}, {{"cmdline", "-x"}}, "c1");
    ASSERT_EQ(rpc->starts.size(), 1u);
    EXPECT_EQ(rpc->starts[0].name, "viewer.bin");
    EXPECT_EQ(rpc->starts[0].client, "c1");
    EXPECT_EQ(rpc->starts[0].options, (string_map{{"cmdline", "-x"}}));
    EXPECT_TRUE(rpc->starts[0].signed_format);
}

TEST_F(Download, AnEmptyProgramListEndsTheDownloadWithAnEmptyDelivery)
{
    bytes_receiver r;
    QPointer<download> d = make({{"name", "Viewer"}});
    d->start_resolving(&r, SLOT(take(QByteArray)));
    bridge().program_list({string_map()}, {}, "c1");
    settle();
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(r.got, std::vector<std::string>{""});
}

TEST_F(Download, PrefixGoesBeforeTheOldValue)
{
    struct row {
        string_map filter;
        std::string expect;
    } rows[] = {
        {{{"cmdline", "--old"}}, "skip_check_start push_upgrade --old"},
        {{{"cmdline", ""}}, "skip_check_start push_upgrade"},
        {{}, "skip_check_start push_upgrade"},
    };
    for (const row &r : rows) {
        rpc->starts.clear();
        download *d = make({{"file_name", "up.pkg"}}, "");
        d->prefix_key = "cmdline";
        d->prefix_value = "skip_check_start push_upgrade";
        d->start_download(r.filter);
        ASSERT_EQ(rpc->starts.size(), 1u);
        EXPECT_EQ(rpc->starts[0].options["cmdline"], r.expect);
        delete d;
    }
}

// Progress goes to the window's own progress method, or to the popup; the
// window tests run in a fresh copy of the program (one QApplication), with
// no control RPC behind the connection.
void progress_rows()
{
    qel_jox::qt_rpc_connection connection;
    progress_window window;
    download *d = new download(&connection, &connection, {{"name", std::string(40, 'N') + "<b>"}, {"file_name", "f.bin"}},
                               "c1", &window);
    struct row {
        const char *file, *status, *text;
        uint64_t total;
        std::string progress; // empty: nothing shown
    } rows[] = {
        {"other.bin", "start", "x.bin", 1000, ""},
        {"f.bin", "start", "prog.bin", 1000, ">0<"},
        {"f.bin", "data", "500", 0, ">50<"},
        {"f.bin", "data", "5000", 0, ">100<"},
        {"f.bin", "data", "junk", 0, ">0<"},
        {"f.bin", "verifying", "<script>", 0, "&lt;script&gt;"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.status) + " " + r.text);
        window.shown.clear();
        connection.bridge->download_status(r.file, r.status, r.text, r.total);
        if (r.progress.empty()) {
            EXPECT_TRUE(window.shown.empty());
            continue;
        }
        ASSERT_EQ(window.shown.size(), 1u);
        EXPECT_NE(window.shown[0].second.find(r.progress), std::string::npos) << window.shown[0].second;
        EXPECT_EQ(window.shown[0].second.find("<script>"), std::string::npos);
        EXPECT_EQ(window.shown[0].first.find("<b>"), std::string::npos) << "a server name stays text";
        EXPECT_NE(window.shown[0].first.find(std::string(32, 'N')), std::string::npos);
        EXPECT_EQ(window.shown[0].first.find(std::string(33, 'N')), std::string::npos) << "cut to 32";
    }
    delete d;

    // A total under 10 bytes shows 0 % for every count.
    d = new download(&connection, &connection, {{"name", "T"}, {"file_name", "t.bin"}}, "c2", &window);
    connection.bridge->download_status("t.bin", "start", "t.bin", 9);
    window.shown.clear();
    connection.bridge->download_status("t.bin", "data", "9", 0);
    ASSERT_EQ(window.shown.size(), 1u);
    EXPECT_NE(window.shown[0].second.find(">0<"), std::string::npos) << window.shown[0].second;
    delete d;
}

TEST(DownloadWindow, ProgressFollowsThePercentRuleAndEscapesServerTexts) { RUN_WITH_WINDOWS(progress_rows); }

void popup_closing()
{
    qel_jox::qt_rpc_connection connection;
    QWidget window;
    window.resize(400, 300);
    window.show();
    QPointer<download> d = new download(&connection, &connection, {{"name", "Viewer"}, {"file_name", "v.bin"}}, "c1",
                                        &window);
    ASSERT_NE(d->popup(), nullptr);
    connection.bridge->download_status("v.bin", "start", "viewer.bin", 1000);
    EXPECT_TRUE(window_wait([&] { return d->popup()->isVisible(); }));
    window_screenshot(d->popup(), "download_progress");
    d->popup()->reject();
    EXPECT_TRUE(window_wait([&] { return d.isNull(); }));
}

TEST(DownloadWindow, ClosingThePopupEndsTheDownload) { RUN_WITH_WINDOWS(popup_closing); }

TEST_F(Download, DeliversOnlyCheckedPackagesAndThenAnEmptyEnd)
{
    const std::string program = std::string(500, 'p') + "end";
    struct row {
        const char *what;
        std::string package;
        std::vector<std::string> got;
    } rows[] = {
        {"signed", package({program.substr(0, 100), program.substr(100)}, sha512(program), 1), {program}},
        {"wrong digest", package({program}, sha512("other"), 1), {""}},
        {"type 0", package({program}, sha512(program), 0), {""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes_receiver receiver;
        QPointer<download> d = make({{"name", "Viewer"}, {"file_name", "v.bin"}});
        d->start_resolving(&receiver, SLOT(take(QByteArray)));
        bridge().program_list({{{"name", "Viewer"}, {"file_name", "v.bin"}}}, {}, "c1");
        status("v.bin", "start", "viewer.bin", program.size());
        status("v.bin", "done", r.package);
        settle();
        EXPECT_TRUE(d.isNull());
        // A served receiver is disconnected: the destructor's empty end
        // reaches nobody.
        EXPECT_EQ(receiver.got, r.got);
        EXPECT_TRUE(runs.empty());
    }
}

TEST_F(Download, PrefetchedBytesGoToTheReceiverAttachedLater)
{
    const std::string program = "prefetched program";
    QPointer<download> d = make({{"name", "Session"}});
    d->start_resolving(nullptr, nullptr);
    bridge().program_list({{{"file_name", "s.bin"}}}, {}, "c1");
    status("s.bin", "start", "s.bin", program.size());
    status("s.bin", "done", package({program}, sha512(program), 1));
    settle();
    ASSERT_FALSE(d.isNull()) << "a pre-fetch waits for its receiver";
    EXPECT_TRUE(runs.empty());

    bytes_receiver receiver;
    download::get("Session", "c1")->start_resolving(&receiver, SLOT(take(QByteArray)));
    settle();
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(receiver.got, std::vector<std::string>{program});
    EXPECT_EQ(rpc->sent(), std::vector<std::string>{"programs_list_2"});
}

TEST_F(Download, AttachBeforeDoneDeliversAtDone)
{
    const std::string program = "later";
    bytes_receiver receiver;
    make({{"name", "Session"}})->start_resolving(nullptr, nullptr);
    download::get("Session", "c1")->start_resolving(&receiver, SLOT(take(QByteArray)));
    EXPECT_EQ(rpc->sent(), std::vector<std::string>{"programs_list_2"});
    bridge().program_list({{{"file_name", "s.bin"}}}, {}, "c1");
    status("s.bin", "done", package({program}, sha512(program), 1));
    settle();
    EXPECT_EQ(receiver.got, std::vector<std::string>{program});
}

TEST_F(Download, IconsGoToTheDescriptionReceiver)
{
    download *d = make({{"icon", "i.png"}, {"co_id", "42"}}, "");
    std::vector<std::pair<string_map, std::string>> got;
    QObject::connect(d, qOverload<std::map<std::string, std::string>, std::string>(&download::downloaded),
                     [&](std::map<std::string, std::string> info, std::string bytes) { got.emplace_back(info, bytes); });
    d->start_download_icon();
    ASSERT_EQ(rpc->icons.size(), 1u);
    EXPECT_EQ(rpc->icons[0], (std::pair<std::string, std::string>("42", "i.png")));
    status("i.png", "done", package({"PNG"}, sha512("PNG"), 1));
    settle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "PNG");
    EXPECT_EQ(got[0].first["co_id"], "42");
}

TEST_F(Download, NobodyListeningStartsTheCheckedProgram)
{
    const std::string program = "#!/bin/sh\necho hi\n";
    download *d = make({{"file_name", "up.pkg"}}, "");
    d->start_download({});
    status("up.pkg", "start", "Upgrade.1.2.pkg", program.size());
    status("up.pkg", "done", package({program}, sha512(program), 1));
    settle();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, root + "/usr/bin/sudo");
    ASSERT_EQ(runs[0].second.size(), 3u);
    EXPECT_EQ(runs[0].second[0], "-u");
    EXPECT_EQ(runs[0].second[1], "#" + std::to_string(::getuid()));
    EXPECT_EQ(std::filesystem::path(runs[0].second[2]).filename(), "Upgrade.bin");
    EXPECT_EQ(read(runs[0].second[2]), program);
}

TEST_F(Download, AFailedCheckStartsNothing)
{
    download *d = make({{"file_name", "up.pkg"}}, "");
    status("up.pkg", "start", "Upgrade.pkg", 3);
    status("up.pkg", "done", package({"bad"}, sha512("bad"), 7));
    settle();
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(std::filesystem::is_empty(root + "/tmp"));
    (void)d;
}

TEST_F(Download, ExecuteBinaryWritesAFreshPrivateFile)
{
    struct row {
        const char *name;
        const char *file;
    } rows[] = {
        {"Tester.app.bin", "Tester.bin"},
        {"plain", "plain.bin"},
        {"../../etc/x.bin", "downloadtest_tmp.bin"},
        {"a b.bin", "downloadtest_tmp.bin"},
        {".hidden", "downloadtest_tmp.bin"},
        {"", "downloadtest_tmp.bin"},
    };
    const QString app = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName("download test");
    // What another user planted where the old code wrote stays untouched.
    write(root + "/tmp/plain_0.bin", "planted");
    std::filesystem::create_symlink(root + "/tmp/plain_0.bin", root + "/tmp/plain.bin");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        runs.clear();
        const std::string path = download::execute_binary(r.name, QByteArray("bytes"));
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(std::filesystem::path(path).filename(), r.file);
        const std::string folder = std::filesystem::path(path).parent_path();
        EXPECT_EQ(std::filesystem::path(folder).parent_path(), root + "/tmp");
        struct stat fs{}, ds{};
        ASSERT_EQ(::lstat(path.c_str(), &fs), 0);
        ASSERT_EQ(::lstat(folder.c_str(), &ds), 0);
        EXPECT_TRUE(S_ISREG(fs.st_mode));
        EXPECT_EQ(fs.st_mode & 07777, 0700u);
        EXPECT_EQ(ds.st_mode & 07777, 0700u);
        EXPECT_EQ(fs.st_uid, ::geteuid());
        EXPECT_EQ(read(path), "bytes");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].second.back(), path);
    }
    EXPECT_EQ(read(root + "/tmp/plain_0.bin"), "planted");
    QCoreApplication::setApplicationName(app);
}

TEST_F(Download, ExecuteBinaryOfNothingStartsNothing)
{
    EXPECT_EQ(download::execute_binary("x.bin", QByteArray()), "");
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(std::filesystem::is_empty(root + "/tmp"));
}

class ServerDownloads : public Download {
protected:
    void SetUp() override
    {
        Download::SetUp();
        qel_jox::control_rpc::g_server_mode = false;
        owner = std::make_unique<registry_recorder>();
        ctrl.reset(new qel_jox::CtrlConnection(owner.get(), stored_def("Grid One")));
        ctrl->rpc = mirn::refc_obj<jox::control_rpc>(rpc);
        rpc->starts.clear();
    }
    void TearDown() override
    {
        ctrl.reset();
        owner.reset();
        Download::TearDown();
    }
    std::unique_ptr<registry_recorder> owner;
    std::unique_ptr<qel_jox::CtrlConnection> ctrl;
};

TEST_F(ServerDownloads, PushedUpgradeOfThisProductDownloadsWithItsPrefix)
{
    struct row {
        const char *name;
        const char *server_upgrades;
        bool starts;
    } rows[] = {
        {"Qel Ondurix", "", true},
        {"Qel Ondurix", "true", true},
        {"Qel Ondurix", "false", false},
        {"Other Product", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.server_upgrades);
        rpc->starts.clear();
        set_system_value("Qel Ondurix\\server_upgrades", r.server_upgrades);
        ctrl->on_rpc_push_upgrade({{"name", r.name}, {"version", "9"}, {"file_name", "up.pkg"}},
                                  {{"cmdline", "--quiet"}});
        ASSERT_EQ(rpc->starts.size(), r.starts ? 1u : 0u);
        if (r.starts) {
            EXPECT_EQ(rpc->starts[0].name, "up.pkg");
            EXPECT_EQ(rpc->starts[0].options["cmdline"], "skip_check_start push_upgrade --quiet");
        }
    }
}

TEST_F(ServerDownloads, TesterOfAnUpgradeListDownloadsWithItsTransferOptions)
{
    ctrl->on_rpc_upgrade_list({{{"name", "Viewer"}, {"file_name", "v.bin"}}}, {});
    ctrl->on_rpc_upgrade_list({}, {});
    EXPECT_TRUE(rpc->starts.empty());
    ctrl->on_rpc_upgrade_list({{{"name", "Connection Tester"}, {"file_name", "t.bin"}}}, {{"a", "b"}});
    ASSERT_EQ(rpc->starts.size(), 1u);
    EXPECT_EQ(rpc->starts[0].name, "t.bin");
    EXPECT_EQ(rpc->starts[0].options, (string_map{{"a", "b"},
                                                  {"__Connection Tester__system_local", "1"},
                                                  {"__Connection Tester__transfer_bytes", "100000"}}));
}

} // namespace
} // namespace ondurix_test

#include "download_test.moc"
