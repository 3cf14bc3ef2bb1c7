// The built program's end-user overview on a private X server, run as a
// plain user (uid 4242) over a store that root wrote: grants on two grids,
// three shares and an access history of 25 sessions. The overview page
// shows; a status marker replaced as the service does rebuilds the table;
// its links start the settings program through the starter, a share's menu
// edits the share, and the help icon opens the page's help topic. xdotool
// clicks; a screenshot follows every step.
#include "../install_tree.h"
#include "program_run.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <platform/display/testing/xvfb.h>

#include <net/net_test_support.h>
#include <support/run_as.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using string_map = std::map<std::string, std::string>;

constexpr uid_t k_overview_user = 4242;
const ondurix_test::install_paths k_overview_built = {QEL_STARTER, ARGV_RECORDER, FAKE_SUDO, FAKE_OPEN};

// The table's geometry in the window: rows of 31 pixels, the first one
// ("Computer Status", below the empty top row) centred at y = 89; links and
// icons at the right.
constexpr int k_row_height = 31;
constexpr int k_first_row_y = 89;
constexpr int k_link_x = 495;
constexpr int k_icon_x = 505;
int overview_row_y(int row) { return k_first_row_y + k_row_height * row; }

std::string overview_read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string overview_event(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string line = "<event>";
    for (const auto &[key, value] : fields)
        line += "<" + key + ">" + value + "</" + key + ">";
    return line + "</event>\n";
}

class OverviewE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the window runs as uid 4242 over root's store: run as root";
        if (::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/xdotool";
        if (!mirn_test::reachable_by(k_overview_user, {QEL_ONDURIX_PROGRAM, QEL_STARTER, FAKE_OPEN}))
            GTEST_SKIP() << "uid 4242 cannot run programs of this build tree (a folder above it is closed to other "
                            "users)";
        XVFB_START_OR_SKIP(x, 1280, 1024);
        tree = std::make_unique<install_tree>(k_overview_built);
        namespace fs = std::filesystem;
        fs::permissions(tree->base, fs::perms(0755));
        for (const char *d : {"/fake", "/var/log", "/tmp"})
            fs::permissions(tree->root + d, fs::perms(01777));
        EXPECT_EQ(::chown((tree->root + "/home/user").c_str(), k_overview_user, k_overview_user), 0);
        // A login session with graphical access.
        std::ofstream(tree->root + "/etc/security/session") << "100 " << 0x30 << "\n";
        setenv("QEL_SYSTEM_ROOT", tree->root.c_str(), 1);
        fill_store();
    }
    void TearDown() override
    {
        run.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        tree.reset();
    }

    static void sys(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    }
    static void granted_grid(const std::string &conf, const std::string &id, const std::set<std::string> &entries,
                             const std::vector<string_map> &records)
    {
        std::string access, list;
        mirn_packet<std::set<std::string>>::push(access, entries);
        mirn_packet<std::vector<string_map>>::push(list, records);
        const string_map settings = {{"grid_id", id},
                                     {"Qel Ondurix::address", conf + ".example"},
                                     {"Qel Ondurix::access", access},
                                     {"Qel Ondurix::connections", list},
                                     {"listed", "1"}};
        for (const auto &[name, value] : settings)
            sys("Grid\\" + conf + "\\" + name, value);
    }
    void fill_store()
    {
        granted_grid("one", "G1", {"cl-ann"}, {{{"co_id", "cl-ann"}, {"user", "ann"}, {"fullname", "Ann Full"}}});
        granted_grid("two", "G2", {"cl-carl"}, {{{"co_id", "cl-carl"}, {"user", "carl"}}});
        std::filesystem::create_directories(tree->root + "/docs");
        std::filesystem::create_directories(tree->root + "/pub");
        const std::map<std::string, string_map> shares = {
            {"docs", {{"type", "0"}, {"root", tree->root + "/docs"}, {"auth", "pwd"}}},
            {"pub", {{"type", "2"}, {"root", tree->root + "/pub"}, {"permission", "full"}, {"auth", "anon"}}},
            {"disks", {{"type", "3"}, {"desc", "disk list"}, {"auth", "grant"}}},
        };
        for (const auto &[id, fields] : shares)
            for (const auto &[name, value] : fields)
                sys("Qel Ondurix\\fs_" + id + "\\" + name, value);
        // Desktop, file and action accesses, some with failed passwords.
        std::string sessions;
        for (int i = 0; i < 25; ++i) {
            const std::string s = "s" + std::to_string(i);
            const std::string day = (i < 9 ? "0" : "") + std::to_string(i + 1);
            const std::string time = "2026-12-" + day + " 09:00:00 +00:00";
            const auto event = [&](std::vector<std::pair<std::string, std::string>> fields) {
                fields.insert(fields.begin(), {{"session", s}, {"time", time}});
                sessions += overview_event(fields);
            };
            if (i % 3 == 0) {
                event({{"id", "connect"}, {"status", "failed"}});
                event({{"id", "connect"}, {"status", "ok"}, {"username", "op" + std::to_string(i)}});
                event({{"id", "light"}, {"status", "ok"}});
            } else if (i % 3 == 1) {
                event({{"id", "auth"}, {"status", "failed"}, {"file", "/docs/a.txt"}});
                event({{"id", "file-size"}, {"status", "ok"}, {"file", "/docs/a.txt"}, {"base", "/docs"}});
            } else {
                event({{"id", "auth"}, {"status", "ok"}, {"action", "restart"}});
                event({{"id", "exec"}, {"status", "ok"}, {"action", "restart"}, {"result", "0"}});
            }
        }
        std::ofstream(tree->install + "/sessions.xml") << sessions;
    }

    std::string env_display() const { return x.display(); }
    int xdotool(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return x.run(argv, 20000);
    }
    // The window's id once it is visible; "" when it does not show in time.
    std::string window_id() const
    {
        int out[2];
        if (::pipe(out) != 0)
            return std::string();
        const std::string display = "DISPLAY=" + x.display(), authority = "XAUTHORITY=" + x.authority();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            char *envp[] = {const_cast<char *>(display.c_str()), const_cast<char *>(authority.c_str()), nullptr};
            char *argv[] = {const_cast<char *>("/usr/bin/xdotool"), const_cast<char *>("search"),
                            const_cast<char *>("--sync"), const_cast<char *>("--onlyvisible"),
                            const_cast<char *>("--name"), const_cast<char *>("Qel Ondurix Overview"), nullptr};
            ::alarm(20); // bounded: --sync waits for the window
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string id;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            id.append(buf, size_t(n));
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        return id.substr(0, id.find('\n'));
    }
    QImage grab()
    {
        static int argc = 1;
        static char program[] = "qel-ondurix-e2e-tests";
        static char *argv[] = {program, nullptr};
        x.export_display();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static QGuiApplication *app = new QGuiApplication(argc, argv);
        (void)app;
        return QGuiApplication::primaryScreen()->grabWindow(WId(std::stoul(window))).toImage();
    }
    // The whole screen (menus are windows of their own).
    QImage grab_screen()
    {
        grab();
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    }
    bool screenshot(const std::string &name)
    {
        std::filesystem::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
        const QImage shot = grab();
        return !shot.isNull()
            && shot.save(QString::fromStdString(std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/" + name + ".png"));
    }
    void click(int x_pos, int y_pos)
    {
        ASSERT_EQ(xdotool({"mousemove", "--window", window, std::to_string(x_pos), std::to_string(y_pos)}), 0);
        ASSERT_EQ(xdotool({"click", "1"}), 0);
    }
    std::vector<std::string> starter_lines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(tree->root + "/fake/qel_starter.args");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string settings_line(const std::string &words) const
    {
        return tree->install + "/QelOndurix\tlang=en\t" + words;
    }

    platform::testing::xvfb x;
    std::unique_ptr<install_tree> tree;
    std::unique_ptr<program_run> run;
    std::string window;
};

TEST_F(OverviewE2e, OverviewPageRebuildsOnMarkerAndItsLinksStartTheSettingsProgram)
{
    run = std::make_unique<program_run>(*tree, std::vector<std::string>{"overview"}, &x, k_overview_user);
    window = window_id();
    ASSERT_FALSE(window.empty()) << "the overview window did not show";
    // Room for every row: the sections and the ten history rows.
    ASSERT_EQ(xdotool({"windowsize", "--sync", window, "560", "940"}), 0);
    ASSERT_EQ(xdotool({"windowmove", "--sync", window, "0", "0"}), 0);
    // The history rows arrive from the reader thread; wait until the picture settles.
    QImage before;
    ASSERT_TRUE(net_test::eventually(
        [&] {
            const QImage now = grab();
            const bool same = !before.isNull() && now == before && now.height() >= 900;
            before = now;
            return same;
        },
        20000));
    EXPECT_TRUE(screenshot("overview_e2e_overview"));

    // The service switches remote access off and replaces its marker.
    sys("Qel Ondurix\\enabled", "false");
    const std::string status = tree->root + "/Library/QelRuntime/status/";
    std::ofstream(status + "overview.tmp") << "1";
    std::filesystem::rename(status + "overview.tmp", status + "overview");
    const QRect switches(300, overview_row_y(1) - 15, 240, 3 * k_row_height);
    ASSERT_TRUE(net_test::eventually([&] { return grab().copy(switches) != before.copy(switches); }, 20000))
        << "the switch rows were not rebuilt";
    EXPECT_TRUE(screenshot("overview_e2e_rebuilt"));

    // Rows: 0 status title, 1-3 switches, 4 separator, 5 users title, 6-7 users,
    // 8 separator, 9 shares title, 10-12 shares, 13 separator, 14 history.
    const struct {
        const char *what;
        int row;
        const char *words;
    } links[] = {
        {"Change", 0, "change_overview"},
        {"Add remote user", 5, "grant_desktop"},
        {"Add file share", 9, "grant_file"},
        {"Show", 14, "show_history"},
    };
    size_t runs = 0;
    for (const auto &l : links) {
        click(k_link_x, overview_row_y(l.row));
        ++runs;
        ASSERT_TRUE(net_test::eventually([&] { return starter_lines().size() == runs; }, 20000)) << l.what;
        EXPECT_EQ(starter_lines().back(), settings_line(l.words)) << l.what;
        EXPECT_TRUE(screenshot(std::string("overview_e2e_link_") + l.words));
    }

    // The first share row's menu: "E&dit Share" by its mnemonic.
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", keys);
    std::string first_share;
    for (const std::string &k : keys)
        if (k.rfind("fs_", 0) == 0 && first_share.empty())
            first_share = k.substr(3);
    const QRect menu_area(k_icon_x + 2, overview_row_y(10) + 2, 150, 100);
    const QImage no_menu = grab_screen().copy(menu_area);
    click(k_icon_x, overview_row_y(10));
    ASSERT_TRUE(net_test::eventually([&] { return grab_screen().copy(menu_area) != no_menu; }, 20000))
        << "no share menu";
    grab_screen().save(QString::fromStdString(std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/overview_e2e_share_menu.png"));
    // Without a link: "&Email Share URL", "Locate on &Disk", "E&dit Share".
    ASSERT_EQ(xdotool({"key", "--delay", "150", "Down", "Down", "Down", "Return"}), 0);
    ++runs;
    ASSERT_TRUE(net_test::eventually([&] { return starter_lines().size() == runs; }, 20000)) << "E&dit Share";
    EXPECT_EQ(starter_lines().back(), settings_line("share_edit\t" + first_share));

    // The help icon at the header's right end: the overview page's topic.
    click(538, 23);
    const std::string opened = tree->root + "/var/log/open.args";
    ASSERT_TRUE(net_test::eventually([&] { return std::filesystem::exists(opened); }, 20000));
    EXPECT_NE(overview_read_text(opened).find("&topic=overview-info&"), std::string::npos) << overview_read_text(opened);
    EXPECT_TRUE(screenshot("overview_e2e_help"));

    ::kill(run->pid(), SIGTERM);
    EXPECT_NE(run->wait(20000), -1) << "the window did not end";
}

} // namespace
