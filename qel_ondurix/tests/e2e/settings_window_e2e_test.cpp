// The settings window of the built QelOndurix, started as root with no word
// on a private X server over a store under the system root: two grids with
// granted remote users, three shares, two e-mail addresses, the common
// connect options and a flag override. The pages, the Flags page and a
// search are shown (screenshots); a later run's "user_edit" opens the
// remote-user window of one grant; a changed client list pushed by the
// stand-in relay rewrites the Remote Users row it changed and leaves the
// others on screen as they were.
#include "../install_tree.h"
#include "program_run.h"

#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_shared_files.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/connection_def.h>
#include <platform/display/testing/xvfb.h>
#include <relay/e2e/relay_sim_support.h>

#include <net/net_test_support.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace settings_window_e2e {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using string_map = std::map<std::string, std::string>;

using ondurix_test::k_built;
using ondurix_test::read;
using ondurix_test::count_in;

template <class T> std::string packed(const T &value)
{
    std::string p;
    mirn_packet<T>::push(p, value);
    return p;
}

// The screen as raw pixels (ImageMagick's PPM), for comparing parts of it.
struct screen_pixels {
    int width = 0, height = 0;
    std::string rgb;
    bool load(const std::string &path)
    {
        const std::string all = read(path);
        std::istringstream in(all);
        std::string magic;
        int depth = 0;
        in >> magic >> width >> height >> depth;
        if (magic != "P6" || depth != 255 || width <= 0 || height <= 0)
            return false;
        in.get();
        rgb = all.substr(size_t(in.tellg()));
        return rgb.size() == size_t(width) * size_t(height) * 3;
    }
    // The rectangle's pixels, row by row.
    std::string part(int left, int top, int w, int h) const
    {
        std::string out;
        for (int y = top; y < top + h && y < height; ++y)
            out += rgb.substr((size_t(y) * size_t(width) + size_t(left)) * 3, size_t(w) * 3);
        return out;
    }
};

class SettingsWindowE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the computer's settings window reads and writes the system store: run as root";
        if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/import", X_OK) != 0)
            GTEST_SKIP() << "xdotool or ImageMagick's import is not installed";
        net_test::library();
        XVFB_START_OR_SKIP(x, 1600, 1000);
        x.export_display();
        tree = std::make_unique<install_tree>(k_built);
        root = tree->root;
        // The login session has graphical access.
        std::ofstream(root + "/etc/security/session") << "100 " << 0x30 << "\n";
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "jox": {"server": {"lists": {"cli_list": )" + cli_list("Bob B") + "}}}}";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        saved_home = getenv("HOME") ? getenv("HOME") : "";
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
    }
    void TearDown() override
    {
        run.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", saved_home.c_str(), 1);
        tree.reset();
    }
    // The relay's client list of Grid One, with Bob's full name as given.
    static std::string cli_list(const std::string &bob)
    {
        // One line: the relay reads its control input by lines.
        return R"([{"co_id": "op1", "token": "", "user": "anna", "fullname": "Anna A", "addr": "10.1.1.1"}, )"
               R"({"co_id": "op2", "token": "", "user": "bob", "fullname": ")" +
               bob + R"(", "addr": "10.1.1.2"}])";
    }
    void grid(const std::string &name, const std::string &id, const std::string &address,
              const std::set<std::string> &clients, const std::vector<string_map> &records)
    {
        qel_jox::connection_def def(id, name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address);
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", read(root + "/v1.pem"));
        def.set_grid_setting("Qel Ondurix::access", packed(clients));
        def.set_grid_setting("Qel Ondurix::connections", packed(records));
    }
    // `connect_options`: the common connect options of the port-80 preset,
    // which leave the relay's direct port unused (so no grid connects).
    void write_store(bool connect_options)
    {
        grid("Grid One", "G1", "127.0.0.1:" + std::to_string(relay->port), {"op1", "op2"},
             {{{"co_id", "op1"}, {"user", "anna"}, {"fullname", "Anna A"}, {"addr", "10.1.1.1"}},
              {{"co_id", "op2"}, {"user", "bob"}, {"fullname", "Bob B"}, {"addr", "10.1.1.2"}}});
        // A grid whose server is not there: its rows come from the store.
        grid("Grid Two", "G2", "127.0.0.1:9", {"op3"}, {{{"co_id", "op3"}, {"user", "carl"}, {"fullname", "Carl C"}}});
        for (const char *share : {"docs", "photos", "music"}) {
            const std::string folder = root + "/shared/" + share;
            std::filesystem::create_directories(folder);
            qel_jox::shared_files(share).write_share(0, folder);
        }
        // Remote access is on, as on an installed computer: otherwise the
        // window asks, two seconds after it opens, whether to switch it on.
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\emails",
                                   packed(std::set<std::string>{"admin@example.com", "desk@example.com"}), xstd::file);
        if (connect_options)
            mirn::store_connect_options({{"httpt_port", "80"}, {"nodirect", "1"}}, "");
        xstd::set_config_string_ex(xstd::system,
                                   "Qel Ondurix\\flags/" +
                                       flag::impl::desc_to_key("2017-11-17 remove my computers tab in overview"),
                                   "false", xstd::file);
    }
    std::string logs()
    {
        std::string out = "--- relay\n" + relay->logged();
        for (const char *f : {"jox_gui.out", "jox_settings.out"})
            out += std::string("--- ") + f + "\n" + read(tree->install + "/" + f);
        return out + "--- tmp\n" + read(root + "/tmp/jox_tmp.out");
    }
    bool relay_says(const std::string &part, size_t times = 1, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(relay->logged(), part) >= times; }, ms);
    }
    // The last window found, as the X server shows it.
    void screenshot(const std::string &name)
    {
        const std::string dir = std::string(QEL_ONDURIX_SCREENSHOT_DIR);
        std::filesystem::create_directories(dir);
        const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) +
                                 "+" + std::to_string(top);
        x.run({"/usr/bin/import", "-window", "root", "-crop", crop, dir + "/" + name + ".png"}, 20000);
    }
    bool pixels(screen_pixels &into)
    {
        const std::string path = root + "/screen.ppm";
        std::filesystem::remove(path);
        return x.run({"/usr/bin/import", "-window", "root", "-depth", "8", "ppm:" + path}, 20000) == 0 && into.load(path);
    }
    // The geometry of the visible window whose title holds `name`.
    bool window_origin(int &at_left, int &at_top, const std::string &name, int ms = 30000)
    {
        std::string out;
        const bool found = net_test::eventually(
            [&] {
                mirn::process p("/usr/bin/xdotool",
                                {"search", "--onlyvisible", "--name", name, "getwindowgeometry", "--shell"});
                out.clear();
                while (p.read(&mirn::process::string_reader, &out, 5)) {
                }
                return out.find("HEIGHT=") != std::string::npos;
            },
            ms);
        if (!found)
            return false;
        const auto number = [&](const char *key) { return std::atoi(out.c_str() + out.find(key) + std::strlen(key)); };
        at_left = number("X=");
        at_top = number("Y=");
        width = number("WIDTH=");
        height = number("HEIGHT=");
        return true;
    }
    // The names of the visible windows, for a failure's message.
    std::string window_names()
    {
        mirn::process p("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", ".", "getwindowname", "%@"});
        std::string out;
        while (p.read(&mirn::process::string_reader, &out, 5)) {
        }
        return "visible windows:\n" + out;
    }
    void click(int dx, int dy)
    {
        x.run({"/usr/bin/xdotool", "mousemove", std::to_string(left + dx), std::to_string(top + dy), "click", "1"});
    }
    // Keeps the pointer off the window, whose rows show a button under it.
    void pointer_away() { x.run({"/usr/bin/xdotool", "mousemove", "0", "0"}); }
    // A part of the window (relative to its corner) as the screen shows it.
    std::string window_part(int dx, int dy, int w, int h)
    {
        screen_pixels screen;
        return pixels(screen) ? screen.part(left + dx, top + dy, w, h) : std::string();
    }
    // Whether the pixels show more than one colour.
    static bool drawn(const std::string &rgb)
    {
        for (size_t i = 3; i + 3 <= rgb.size(); i += 3)
            if (rgb.compare(i, 3, rgb, 0, 3) != 0)
                return true;
        return false;
    }
    // Clicks at (dx, dy) and waits until the part given changes on screen:
    // the window took the click.
    bool click_and_see(int dx, int dy, int px, int py, int pw, int ph)
    {
        const std::string before = window_part(px, py, pw, ph);
        click(dx, dy);
        pointer_away();
        return !before.empty() &&
               net_test::eventually([&] { return window_part(px, py, pw, ph) != before; }, 10000);
    }
    void type(const std::string &text) { x.run({"/usr/bin/xdotool", "type", "--delay", "30", text}); }
    // The packet "user_edit" takes: the user id over the grid's name.
    static std::string user_packet(const std::string &grid, const std::string &user)
    {
        std::string p;
        mirn_packet<std::string>::push(p, grid);
        mirn_packet<std::string>::push(p, user);
        return xstd::hexcode(p);
    }

    platform::testing::xvfb x;
    std::unique_ptr<install_tree> tree;
    std::string root, saved_home;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<program_run> run;
    int left = 0, top = 0, width = 0, height = 0;
};

// Places in the computer window, from its top left corner.
struct spot {
    int x, y;
};
constexpr spot k_search{120, 56}, k_basic{185, 88}, k_desktop{150, 116}, k_file{166, 143}, k_advanced{172, 170},
    k_flags{185, 197}, k_first_check{397, 69};
// The Remote Users rows of the Basic page, inside their frames.
constexpr int k_row_x = 392, k_row_y = 290, k_row_step = 31, k_row_w = 460, k_row_h = 18;
// The page title above the sections.
constexpr int k_title_x = 230, k_title_y = 5, k_title_w = 300, k_title_h = 35;

TEST_F(SettingsWindowE2E, ShowsEveryPageTheFlagsAndASearch)
{
    write_store(true);
    run = std::make_unique<program_run>(*tree, std::vector<std::string>{}, &x);
    ASSERT_TRUE(window_origin(left, top, "Qel Ondurix Settings")) << window_names() << logs();
    pointer_away();
    // The window is drawn once its title is.
    ASSERT_TRUE(net_test::eventually(
[&] { return drawn(window_part(k_title_x, k_title_y, k_title_w, k_title_h)); }, 20000));
    screenshot("settings_e2e_basic");

    const struct {
        spot button;
        const char *shot;
    } pages[] = {{k_desktop, "settings_e2e_desktop_sharing"},
                 {k_file, "settings_e2e_file_sharing"},
                 {k_advanced, "settings_e2e_advanced"}};
    for (const auto &page : pages) {
        SCOPED_TRACE(page.shot);
        EXPECT_TRUE(click_and_see(page.button.x, page.button.y, k_title_x, k_title_y, k_title_w, k_title_h));
        screenshot(page.shot);
    }

    // "Show Flags", found by a search, adds the Flags page.
    const std::string advanced_title = window_part(k_title_x, k_title_y, k_title_w, k_title_h);
    click(k_search.x, k_search.y);
    type("show flags");
    ASSERT_TRUE(net_test::eventually(
        [&] { return window_part(k_title_x, k_title_y, k_title_w, k_title_h) != advanced_title; }, 10000));
    pointer_away();
    EXPECT_TRUE(click_and_see(k_first_check.x, k_first_check.y, k_flags.x - 60, k_flags.y - 10, 80, 20))
        << "the Flags page's button appears";
    EXPECT_TRUE(click_and_see(k_flags.x, k_flags.y, k_title_x, k_title_y, k_title_w, k_title_h));
    screenshot("settings_e2e_flags");

    // A search for "port".
    click(k_search.x, k_search.y);
    x.run({"/usr/bin/xdotool", "key", "ctrl+a", "BackSpace"});
    const std::string flags_title = window_part(k_title_x, k_title_y, k_title_w, k_title_h);
    type("port");
    EXPECT_TRUE(net_test::eventually(
        [&] { return window_part(k_title_x, k_title_y, k_title_w, k_title_h) != flags_title; }, 10000));
    pointer_away();
    screenshot("settings_e2e_search_port");
    click(k_basic.x, k_basic.y);

    // A later run's "user_edit" opens the remote-user window of one grant
    // over the computer window, titled with the user's full name.
    program_run edit(*tree, {"user_edit", user_packet("Grid One", "op1")}, &x);
    EXPECT_EQ(edit.wait(), 0);
    ASSERT_TRUE(window_origin(left, top, "Settings for Remote User Anna A")) << window_names() << logs();
    pointer_away();
    ASSERT_TRUE(net_test::eventually(
[&] { return drawn(window_part(k_title_x, k_title_y, k_title_w, k_title_h)); }, 20000));
    screenshot("settings_e2e_remote_user");
    // Its other pages: no File Sharing, so Advanced moves up.
    const struct {
        spot button;
        const char *shot;
    } user_pages[] = {{k_desktop, "settings_e2e_remote_user_desktop_sharing"},
                      {{k_advanced.x, k_file.y}, "settings_e2e_remote_user_advanced"}};
    for (const auto &page : user_pages) {
        SCOPED_TRACE(page.shot);
        EXPECT_TRUE(click_and_see(page.button.x, page.button.y, k_title_x, k_title_y, k_title_w, k_title_h));
        screenshot(page.shot);
    }
}

TEST_F(SettingsWindowE2E, ChangedClientListRewritesOnlyTheChangedRow)
{
    write_store(false);
    run = std::make_unique<program_run>(*tree, std::vector<std::string>{}, &x);
    ASSERT_TRUE(window_origin(left, top, "Qel Ondurix Settings")) << window_names() << logs();
    pointer_away();
    // The window's connection to Grid One has fetched the client list.
    ASSERT_TRUE(relay_says(R"("lists": ["cli_list")")) << logs();
    const auto row = [&](int n) { return window_part(k_row_x, k_row_y + n * k_row_step, k_row_w, k_row_h); };
    // Rows come newest first: Carl (Grid Two), Bob, Anna.
    std::string before[3];
    ASSERT_TRUE(net_test::eventually(
        [&] {
            for (int n = 0; n < 3; ++n)
                before[n] = row(n);
            return drawn(before[0]) && drawn(before[1]) && drawn(before[2]);
        },
        20000));
    screenshot("settings_e2e_rows_before");

    // Bob's new full name, pushed by the server.
    const size_t asked = count_in(relay->logged(), R"("lists": ["cli_list")");
    ASSERT_TRUE(relay->say(R"(jox {"set": {"lists": {"cli_list": )" + cli_list("Robert B") + "}}}"));
    ASSERT_TRUE(relay->say(R"(jox {"send": "notify_change", "what": "cli_list"})"));
    ASSERT_TRUE(relay_says(R"("lists": ["cli_list")", asked + 1)) << logs();
    // Bob's row goes and his new one comes first; the rows kept stay as
    // they were, in their order, below it.
    EXPECT_TRUE(net_test::eventually([&] { return row(0) != before[0]; }, 20000)) << logs();
    screenshot("settings_e2e_rows_after");
    EXPECT_TRUE(row(1) == before[0]) << "Carl's row, one down";
    EXPECT_TRUE(row(2) == before[2]) << "Anna's row, where it was";
    EXPECT_TRUE(row(0) != before[1]) << "Bob's row shows his new name";
}

} // namespace settings_window_e2e
