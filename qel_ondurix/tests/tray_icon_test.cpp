// The menu-bar tray on a private X server: icon and tooltip from the
// service's summary and the running session hosts, rebuilt only on change;
// the menu; the commands its entries start or send; the status files it
// refuses to trust.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/tray/jox_tray_icon.h>

#include <QtUtils/qtutils_translator.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPixmap>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ondurix_test::window_wait;
using string_map = std::map<std::string, std::string>;

const QString k_inactive = ":/jox_icons/Qel_Ondurix_16x16_inactive.png";
const QString k_active = ":/jox_icons/Qel_Ondurix_16x16_active.png";
const QString k_ondemand = ":/jox_icons/Qel_Ondurix_16x16_ondemand.png";
const QString k_exclamation = ":/jox_icons/Qel_Ondurix_16x16_exclamation.png";
const QString k_streaming = ":/jox_icons/Qel_Ondurix_16x16_streaming.png";

// An endpoint that records each request and answers with nothing.
class recorder : public mirn::ipc {
public:
    explicit recorder(const std::string &name) : mirn::ipc(mirn::ipc::none, name) {}
    std::string commandReceived(const std::string &request) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return std::string();
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};
using endpoint = mirn::ipc::server_ptr<recorder>;

endpoint serve(const std::string &name)
{
    return mirn::ipc::create<recorder>(name);
}

std::string packet(const std::vector<std::string> &strings)
{
    std::string p;
    for (const auto &s : strings)
        mirn_packet<std::string>::push(p, s);
    return p;
}

flag::item_api *flag_named(const char *description)
{
    return mirn_flag_init_system()->find(description);
}

class TrayIconTest : public ondurix_test::shell_root {
protected:
    std::string status_dir() const { return root + "/Library/QelRuntime/status"; }

    // A host's status file as the host writes it: the packet of its record,
    // put in place by rename.
    void put_host(int slot, const string_map &record) const
    {
        std::string bytes;
        mirn_packet<string_map>::push(bytes, record);
        const std::string name = status_dir() + "/qellightfast_" + std::to_string(slot) + ".dat";
        write(name + ".new", bytes);
        std::filesystem::rename(name + ".new", name);
    }
    static string_map host_record(const std::string &pid, const std::string &user = "ann")
    {
        return {{"pid", pid}, {"instance", "qellightfast_" + pid}, {"session", "s" + pid}, {"username", user}};
    }
    static void put_summary(bool all_disabled, const std::vector<qel_jox::tray_connection> &connections)
    {
        ASSERT_TRUE(qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(all_disabled, connections)));
    }
};

// Runs the body with the tray's translator, fast refreshes and a recorded
// program start.
template <class Body>
void with_tray_process(Body body)
{
    QCoreApplication::installTranslator(QtUtils::TrEngineTranslator::get());
    tray_icon::reset_state();
    tray_icon::hooks().refresh_delay_ms = 20;
    body();
    tray_icon::reset_hooks();
}

struct icon_case {
    const char *name;
    bool summary;
    bool all_disabled;
    std::vector<qel_jox::tray_connection> connections;
    bool host;
    bool service;
    QString icon;
    QString tooltip;
};

TEST_F(TrayIconTest, IconAndTooltipFollowSummaryHostsAndService)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            const qel_jox::tray_connection up{"One", true, false, true, false};
            const qel_jox::tray_connection waiting{"Two", true, false, false, true};
            const qel_jox::tray_connection down{"Two", true, false, false, false};
            const qel_jox::tray_connection off{"Two", true, true, false, false};
            const QString up_line = "Qel Ondurix - Enabled and connected to One";
            const icon_case cases[] = {
                {"no summary yet", false, false, {}, false, true, k_inactive, ""},
                {"empty list", true, false, {}, false, true, k_inactive, "Qel Ondurix - Disabled"},
                {"switched off", true, true, {up}, false, true, k_inactive, "Qel Ondurix - Disabled"},
                {"no clients", true, false, {{"One", false, false, true, false}}, false, true, k_inactive,
                 "Qel Ondurix - Disabled"},
                {"one disabled", true, false, {up, off}, false, true, k_inactive, "Qel Ondurix - Disabled"},
                {"connected and on demand", true, false, {up, waiting}, false, true, k_ondemand,
                 up_line + "\nQel Ondurix - Enabled and On Demand to Two"},
                {"both connected", true, false, {up, {"Two", true, false, true, false}}, false, true, k_active,
                 up_line + "\nQel Ondurix - Enabled and connected to Two"},
                {"neither", true, false, {down, {"Three", false, false, false, false}}, false, true, k_exclamation,
                 "Qel Ondurix - Disconnected from Two\nQel Ondurix - Disconnected from Three"},
                {"server name is text", true, false, {{"<b>x&y</b>", true, false, true, false}}, false, true, k_active,
                 "Qel Ondurix - Enabled and connected to &lt;b&gt;x&amp;y&lt;/b&gt;"},
                {"session runs", true, false, {down}, true, true, k_streaming,
                 "Qel Ondurix - Disconnected from Two"},
                {"service silent", true, false, {up}, true, false, k_exclamation,
                 up_line + "\nRequired services not running. Please reinstall Qel Ondurix"},
            };
            for (const icon_case &c : cases) {
                SCOPED_TRACE(c.name);
                tray_icon::reset_state();
                std::filesystem::remove_all(status_dir());
                std::filesystem::create_directories(status_dir());
                if (c.summary)
                    put_summary(c.all_disabled, c.connections);
                endpoint service = c.service ? serve("qel_ondurix") : nullptr;
                endpoint host = c.host ? serve("qellightfast_4101") : nullptr;
                if (c.host)
                    put_host(0, host_record("4101"));
                tray_icon tray;
                EXPECT_EQ(tray.icon_name(), c.icon);
                EXPECT_EQ(QPixmap(tray.icon_name()).size(), QSize(16, 16));
                EXPECT_EQ(tray.toolTip(), c.tooltip);
                EXPECT_EQ(tray.running().size(), c.host ? 1u : 0u);
            }
        });
    });
}

TEST_F(TrayIconTest, MissingSummaryIsPolledAndChangesAreSeenThroughTheFolder)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            endpoint service = serve("qel_ondurix");
            tray_icon tray;
            EXPECT_EQ(tray.icon_name(), k_inactive);
            EXPECT_EQ(tray.rebuilds(), 0);
            // The folder's watch is armed; the summary appears (a replace
            // by rename, as the service writes it).
            put_summary(false, {{"One", true, false, true, false}});
            EXPECT_TRUE(window_wait([&] { return tray.icon_name() == k_active; }));
            const int rebuilt = tray.rebuilds();
            // The same bytes again: nothing is rebuilt.
            put_summary(false, {{"One", true, false, true, false}});
            tray.refresh();
            EXPECT_EQ(tray.rebuilds(), rebuilt);
            // A host appears: streaming; it goes: back to active.
            endpoint host = serve("qellightfast_4102");
            put_host(3, host_record("4102"));
            EXPECT_TRUE(window_wait([&] { return tray.icon_name() == k_streaming; }));
            host.reset();
            tray.refresh();
            EXPECT_EQ(tray.icon_name(), k_active);
            EXPECT_TRUE(tray.running().empty());
            // The status file of a host that no longer answers stays.
            EXPECT_TRUE(std::filesystem::exists(status_dir() + "/qellightfast_3.dat"));
        });
    });
}

TEST_F(TrayIconTest, OnlyTrustedStatusFilesCount)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            put_summary(false, {{"One", true, false, true, false}});
            endpoint service = serve("qel_ondurix");
            endpoint live = serve("qellightfast_4103");
            endpoint other = serve("qellightfast_4104");
            tray_icon tray;
            // A trusted one first, then every way a file can be untrusted.
            put_host(0, host_record("4103"));
            tray.refresh();
            ASSERT_EQ(tray.running().size(), 1u);

            struct bad_case {
                const char *name;
                std::function<void()> make;
            };
            const std::string dat = status_dir() + "/qellightfast_1.dat";
            const bad_case cases[] = {
                {"no endpoint behind it",
                 [&] { put_host(1, host_record("4199")); }},
                {"instance not the pid's",
                 [&] {
                     string_map r = host_record("4104");
                     r["pid"] = "4103";
                     put_host(1, r);
                 }},
                {"another user's file",
                 [&] {
                     put_host(1, host_record("4104"));
                     ASSERT_EQ(::chown(dat.c_str(), 4242, 4242), 0);
                 }},
                {"a link",
                 [&] {
                     put_host(2, host_record("4104"));
                     std::filesystem::create_symlink(status_dir() + "/qellightfast_2.dat", dat);
                     std::filesystem::rename(status_dir() + "/qellightfast_2.dat", status_dir() + "/x");
                 }},
                {"a lock file", [&] { write(status_dir() + "/qellightfast_1.lock", packet({"x"})); }},
                {"no packet", [&] { write(dat, "garbage"); }},
            };
            for (const bad_case &c : cases) {
                SCOPED_TRACE(c.name);
                c.make();
                tray.refresh();
                EXPECT_EQ(tray.running().size(), 1u);
                EXPECT_EQ(tray.running().count("4103"), 1u);
                std::filesystem::remove(dat);
                std::filesystem::remove(status_dir() + "/x");
                std::filesystem::remove(status_dir() + "/qellightfast_1.lock");
            }
            // A summary that root does not own is not read.
            const std::string summary = status_dir() + "/tray";
            ASSERT_EQ(::chown(summary.c_str(), 4242, 4242), 0);
            tray_icon::reset_state();
            tray_icon second;
            EXPECT_EQ(second.icon_name(), k_inactive);
            EXPECT_EQ(second.toolTip(), "");
        });
    });
}

struct menu_row {
    QString text;
    const char *property;
    QString value;
};

std::vector<menu_row> rows_of(QMenu *menu)
{
    std::vector<menu_row> rows;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            rows.push_back({"-", "", ""});
        else if (a->menu())
            rows.push_back({a->text(), "menu", ""});
        else
            for (const char *p : {"run", "sudo", "cmd"})
                if (a->property(p).isValid())
                    rows.push_back({a->text(), p, a->property(p).toString()});
    }
    return rows;
}

void expect_rows(QMenu *menu, const std::vector<menu_row> &want)
{
    const std::vector<menu_row> got = rows_of(menu);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(std::string(got[i].property), want[i].property);
        EXPECT_EQ(got[i].value, want[i].value);
    }
}

TEST_F(TrayIconTest, MenuListsSessionsAndItsEntriesStartOrSend)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            std::vector<std::vector<std::string>> started;
            std::vector<bool> watched;
            tray_icon::hooks().start = [&](const std::string &program, const std::vector<std::string> &args,
                                           const std::function<void(int)> &failed) {
                std::vector<std::string> call{program};
                call.insert(call.end(), args.begin(), args.end());
                started.push_back(call);
                watched.push_back(bool(failed));
            };
            put_summary(false, {{"One", true, false, true, false}});
            endpoint service = serve("qel_ondurix");
            tray_icon tray;
            tray.updateMenu();
            expect_rows(tray.menu(), {{"&Open Qel Ondurix...", "run", "overview"},
                                      {"&Settings...", "sudo", ""},
                                      {"-", "", ""},
                                      {"-", "", ""},
                                      {"&About", "run", "about"},
                                      {"-", "", ""},
                                      {"S&witch on/off", "sudo", "toggle_status"},
                                      {"&Exit", "sudo", "shutdown"}});

            const std::string self = mirn::expand_filename(mirn::get_exe_path());
            const std::string starter = install + "/QelOndurixStarter";
            const std::string notice = "--at=The function is not available due to issue in OSX launchd agents. "
                                       "Please logoff/login or restart computer to enable it.";
            const QList<QAction *> top = tray.menu()->actions();
            for (int i : {0, 1, 6})
                tray.emitAction(top[i]);
            tray.emitAction(nullptr);
            ASSERT_EQ(started.size(), 3u);
            EXPECT_EQ(started[0], (std::vector<std::string>{self, "overview"}));
            EXPECT_EQ(started[1], (std::vector<std::string>{starter, "--ac=Qel Ondurix", notice, self}));
            EXPECT_EQ(started[2], (std::vector<std::string>{starter, "--ac=Qel Ondurix", notice, self, "toggle_status"}));
            EXPECT_EQ(watched, (std::vector<bool>{false, true, true})) << "only the starter is watched";

            // A session whose user name holds "&": the name stays text.
            endpoint host = serve("qellightfast_4105");
            put_host(0, host_record("4105", "a&b"));
            tray.refresh();
            tray.updateMenu();
            expect_rows(tray.menu(), {{"&Open Qel Ondurix...", "run", "overview"},
                                      {"&Settings...", "sudo", ""},
                                      {"-", "", ""},
                                      {"&Active sessions ...", "menu", ""},
                                      {"-", "", ""},
                                      {"&About", "run", "about"},
                                      {"-", "", ""},
                                      {"S&witch on/off", "sudo", "toggle_status"},
                                      {"&Exit", "sudo", "shutdown"}});
            QMenu *sessions = tray.menu()->actions()[3]->menu();
            ASSERT_EQ(sessions->actions().size(), 1);
            QMenu *session = sessions->actions()[0]->menu();
            EXPECT_EQ(sessions->actions()[0]->text(), "Session a&&b");
            expect_rows(session, {{"Stop", "cmd", "stop"}, {"Open", "cmd", "show"}});
            for (QAction *a : session->actions()) {
                EXPECT_EQ(a->property("session").toString(), "s4105");
                EXPECT_EQ(a->property("instance").toString(), "qellightfast_4105");
            }

            // "Stop" sends [session, "stop"]; the host goes, and the refresh
            // a moment later drops it.
            tray.emitAction(session->actions()[0]);
            // Sent without waiting for a reply (as the probes are): the
            // host may record it a moment later.
            const std::string stop = packet({"s4105", "stop"});
            EXPECT_TRUE(window_wait([&] {
                const std::vector<std::string> got = host->requests();
                return std::count(got.begin(), got.end(), stop) == 1;
            }));
            host.reset();
            // The refresh that Stop scheduled may have run while the host
            // still answered (on a loaded machine the wait above takes
            // longer than its delay); the host's last status write, which
            // a host's end makes, brings the refresh whose probe finds it
            // gone.
            put_host(0, host_record("4105", "a&b"));
            EXPECT_TRUE(window_wait([&] { return tray.icon_name() == k_active; }));
            EXPECT_EQ(started.size(), 3u);
        });
    });
}

TEST_F(TrayIconTest, AStarterThatGetsNoRightsNamesTheAction)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            tray_icon::hooks().start = [](const std::string &, const std::vector<std::string> &,
                                          const std::function<void(int)> &failed) {
                if (failed)
                    failed(1);
            };
            std::vector<QString> told;
            tray_icon::hooks().no_rights = [&](const QString &action) { told.push_back(action); };
            put_summary(false, {{"One", true, false, true, false}});
            endpoint service = serve("qel_ondurix");
            tray_icon tray;
            tray.updateMenu();
            const QList<QAction *> top = tray.menu()->actions();
            for (int i : {0, 1, 6, 7})
                tray.emitAction(top[i]);
            EXPECT_EQ(told, (std::vector<QString>{"Settings", "Switch on/off", "Exit"}));
        });
    });
}

TEST_F(TrayIconTest, GreetingsFollowTheirFlags)
{
    RUN_WITH_WINDOWS([this] {
        with_tray_process([this] {
            flag::item_api *packet_greeting = flag_named("2018-08-27 improve monitor starting on osx");
            flag::item_api *no_daemon = flag_named("2017-11-17 remove obsolete code from restart and resume");
            ASSERT_NE(packet_greeting, nullptr);
            ASSERT_NE(no_daemon, nullptr);
            put_summary(false, {{"One", true, false, true, false}});
            endpoint service = serve("qel_ondurix");

            std::string greeting;
            mirn_packet<uint32_t>::push(greeting, uint32_t(::getuid()));
            mirn_packet<std::string>::push(greeting, std::string("hello"));
            {
                tray_icon tray;
                ASSERT_FALSE(service->requests().empty());
                EXPECT_EQ(service->requests().back(), greeting);
                EXPECT_EQ(tray.icon_name(), k_active);
            }
            packet_greeting->set(false, false);
            no_daemon->set(false, false);
            {
                // Without the session daemon's answer the services count as
                // not running.
                tray_icon::reset_state();
                tray_icon tray;
                EXPECT_EQ(service->requests().back(), "hello");
                EXPECT_EQ(tray.icon_name(), k_exclamation);
                endpoint daemon = serve("qel_light_daemon");
                tray.refresh();
                EXPECT_EQ(tray.icon_name(), k_active);
                ASSERT_FALSE(daemon->requests().empty());
                EXPECT_EQ(daemon->requests().back(), "hello");
            }
            packet_greeting->set(true, false);
            no_daemon->set(true, false);
        });
    });
}

} // namespace
