// The GUI mode's command words on a private X server: the language word,
// the window words, "quit", the installer's flags with "/setup" and its
// "_cmdline.txt", the rights check before or after the single-instance
// channel, handing words to a running instance, the root-only words; and
// the overview start packet and the location URL.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/gui/jox_main_gui.h>
#include <qel_ondurix/gui/jox_windows.h>
#include <qel_ondurix/settings/jox_gui.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_translator.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/tr_engine_packet.h>
#include <support/log_capture.h>

#include <QDesktopServices>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

namespace gui_mode_tests {

using ondurix_test::window_wait;

struct recorded {
    std::vector<QStringList> sent;
    bool opened = false;
    bool informed = false;
    bool overview = false;
    bool exec = false;
    std::vector<QStringList> dispatched;
    std::vector<std::string> light;
};

// Replaces the GUI mode's calls out: `delivered` answers the sends in turn
// (false once it is used up).
struct gui_double {
    recorded r;
    std::deque<bool> delivered;
    bool password_ok = true;

    gui_double()
    {
        jox_main::gui_seams &h = jox_main::gui_hooks();
        h.send_instance = [this](const QStringList &words) {
            r.sent.push_back(words);
            if (delivered.empty())
                return false;
            const bool d = delivered.front();
            delivered.pop_front();
            return d;
        };
        h.open_instance = [this] { return r.opened = true; };
        h.information = [this](const QString &, const QString &) { r.informed = true; };
        h.exec = [this] {
            r.exec = true;
            return 7;
        };
        h.light_dialog = [this](const std::string &p) { r.light.push_back(p); };
        h.dispatch = [this](const QStringList &words) { r.dispatched.push_back(words); };
        h.check_password = [this](const QStringList &) { return password_ok; };
        jox_main::hooks().start_overview = [this] { r.overview = true; };
        qel_jox::gui_put_in_front_hook() = [](QWidget *) {};
    }
    ~gui_double()
    {
        jox_main::reset_gui_hooks();
        qel_jox::gui_put_in_front_hook() = nullptr;
        delete qel_jox::gui(false);
        qel_jox::g_silent_run = false;
    }
};

QStringList words_of(std::initializer_list<const char *> words)
{
    QStringList out;
    for (const char *w : words)
        out << w;
    return out;
}

class GuiModeTest : public ondurix_test::shell_root {
protected:
    std::string setup_dir() const { return root + "/setup"; }
};

struct word_case {
    const char *name;
    QStringList words;     // "<dir>" stands for the setup folder
    const char *cmdline;   // the setup folder's "_cmdline.txt", or null
    std::deque<bool> delivered;
    bool password_ok;
    bool check_first;      // "2018-01-20 check computer password before ipc"
    int exit;
    std::vector<QStringList> sent;
    bool opened;
    bool window;
    QStringList dispatched; // empty: nothing dispatched
    bool overview;
    bool exec;
};

TEST_F(GuiModeTest, CommandWordsTable)
{
    const auto body = [this] {
        flag::item_api *check_first = mirn_flag_init_system()->find("2018-01-20 check computer password before ipc");
        ASSERT_NE(check_first, nullptr);
        const QStringList show{"show"};
        const QStringList none;
        const word_case cases[] = {
            {"lang alone", words_of({"lang=de"}), nullptr, {}, true, true, 7, {show}, true, true, none, false, true},
            {"lang then quit", words_of({"lang=de", "quit"}), nullptr, {true}, true, true, 0, {{"quit"}}, false,
             false, none, false, false},
            {"quit without instance", words_of({"quit"}), nullptr, {}, true, true, 1, {{"quit"}}, false, false, none,
             false, false},
            {"setup turned silent grant", words_of({"/setup", "<dir>"}), "grant_silent tok grant_password pw", {},
             true, true, 7, {}, false, false,
             words_of({"/setup", "<dir>", "grant_silent", "tok", "grant_password", "pw"}), false, true},
            {"setup last word", words_of({"/setup"}), nullptr, {}, true, true, 0, {}, false, false, none, true, false},
            {"setup silent", words_of({"/verysilent", "/setup", "<dir>"}), "", {}, true, true, 0, {}, false, false,
             none, false, false},
            {"share before setup", words_of({"share_x", "/setup", "<dir>"}), "", {}, true, true, 0, {}, false, false,
             none, true, false},
            {"share after setup", words_of({"/setup", "<dir>"}), "\"share_y\" /setup", {}, true, true, 7, {show},
             true, true, words_of({"/setup", "<dir>", "share_y"}), false, true},
            {"user word clears setup", words_of({"/setup", "<dir>", "user_edit"}), "", {}, true, true, 7, {show}, true,
             true, words_of({"/setup", "<dir>", "user_edit"}), false, true},
            {"second run without words", none, nullptr, {true}, true, true, 0, {show}, false, false, none, false,
             false},
            {"second run hands words over", words_of({"grant_desktop"}), nullptr, {true, true}, true, true, 0,
             {show, {"grant_desktop"}}, false, false, none, false, false},
            {"second run words not delivered", words_of({"grant_desktop"}), nullptr, {true, false}, true, true, 1,
             {show, {"grant_desktop"}}, false, false, none, false, false},
            {"silent run", words_of({"/silent", "x"}), nullptr, {}, true, true, 7, {}, false, false,
             words_of({"/silent", "x"}), false, true},
            {"refused before the channel", words_of({"x"}), nullptr, {}, false, true, 0, {}, false, false, none, false,
             false},
            {"refused after the channel", words_of({"x"}), nullptr, {}, false, false, 0, {show}, true, false, none,
             false, false},
            {"clean asks no password", words_of({"clean"}), nullptr, {}, false, true, 7, {show}, true, true,
             words_of({"clean"}), false, true},
            {"private word", words_of({"toggle_status"}), nullptr, {}, true, true, 0, {}, false, true,
             words_of({"toggle_status"}), false, false},
            {"private word refused", words_of({"toggle_status"}), nullptr, {}, false, true, 0, {}, false, false, none,
             false, false},
        };
        const QString dir = QString::fromStdString(setup_dir());
        for (const word_case &c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove_all(setup_dir());
            std::filesystem::create_directories(setup_dir());
            if (c.cmdline)
                write(setup_dir() + "/_cmdline.txt", c.cmdline);
            check_first->set(false, c.check_first);
            const auto with_dir = [&](QStringList words) {
                words.replaceInStrings("<dir>", dir);
                return words;
            };
            bool window = false;
            mirn_test::log_capture log;
            {
                gui_double d;
                d.delivered = c.delivered;
                d.password_ok = c.password_ok;
                EXPECT_EQ(jox_main::main_gui_words(with_dir(c.words)), c.exit);
                if (!c.words.isEmpty() && c.words[0] == "lang=de") {
                    EXPECT_EQ(QtUtils::TrEngineTranslator::get()->requestedLanguage, "de");
                }
                std::vector<QStringList> sent;
                for (const QStringList &s : c.sent)
                    sent.push_back(with_dir(s));
                EXPECT_EQ(d.r.sent, sent);
                EXPECT_EQ(d.r.opened, c.opened);
                window = qel_jox::gui(false) != nullptr;
                EXPECT_EQ(d.r.dispatched.empty() ? QStringList() : d.r.dispatched.front(), with_dir(c.dispatched));
                EXPECT_LE(d.r.dispatched.size(), 1u);
                EXPECT_EQ(d.r.overview, c.overview);
                EXPECT_EQ(d.r.exec, c.exec);
                EXPECT_FALSE(d.r.informed);
            }
            EXPECT_EQ(window, c.window);
            if (c.cmdline) {
                EXPECT_FALSE(std::filesystem::exists(setup_dir() + "/_cmdline.txt"));
            }
            for (const std::string &line : log.taken())
                EXPECT_EQ(line.find(" pw"), std::string::npos) << line;
        }
        check_first->set(true, false);
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(GuiModeTest, WindowWordsGoToTheirWindows)
{
    RUN_WITH_WINDOWS([] {
        gui_double d;
        jox_main::windows() = {};
        EXPECT_EQ(jox_main::main_gui_words(words_of({"light_dialog", "session=s1&instance=i"})), 0);
        EXPECT_EQ(jox_main::main_gui_words(words_of({"light_dialog"})), 0);
        EXPECT_EQ(d.r.light, (std::vector<std::string>{"session=s1&instance=i", ""}));
        EXPECT_EQ(jox_main::main_gui_words(words_of({"about"})), 0);
        EXPECT_EQ(jox_main::main_gui_words(words_of({"overview"})), 0);
        EXPECT_TRUE(d.r.sent.empty());
        EXPECT_FALSE(d.r.exec);
    });
}

TEST_F(GuiModeTest, RootReadsOnlyTrustedFilesNamedOnItsCommandLine)
{
    const auto body = [this] {
        gui_double d;
        const std::string data = root + "/tr.dat";
        mirn::tr_engine engine;
        engine.sequence = "3";
        engine.tables["gui"]["ctx"]["Save"]["de"] = "Speichern";
        std::string bytes;
        mirn_packet<mirn::tr_engine>::push(bytes, engine);
        struct file_case {
            const char *name;
            std::function<void()> make;
            bool taken;
        };
        const file_case cases[] = {
            {"own regular file", [&] { write(data, bytes); }, true},
            {"a link to one", [&] {
                 write(root + "/real.dat", bytes);
                 std::filesystem::create_symlink(root + "/real.dat", data);
             }, false},
            {"another user's file", [&] {
                 write(data, bytes);
                 ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
             }, false},
            {"a folder", [&] { std::filesystem::create_directories(data); }, false},
        };
        for (const file_case &c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove_all(data);
            std::filesystem::remove(root + "/real.dat");
            xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade", "", xstd::file);
            c.make();
            mirn_test::log_capture log;
            EXPECT_EQ(jox_main::main_gui_words(QStringList{"translations", QString::fromStdString(data), "true"}), 0);
            bool done = false;
            for (const std::string &line : log.taken())
                done = done || line.find(": done") != std::string::npos;
            EXPECT_EQ(done, c.taken);
            // A file is deleted only when it was taken.
            EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(data)), !c.taken);
            EXPECT_NE(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade"), "");
        }
        EXPECT_TRUE(d.r.sent.empty());
        EXPECT_FALSE(d.r.exec);
    };
    RUN_WITH_WINDOWS(body);
}

// Catches the URLs the desktop would open.
class url_catcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};

// The console user's monitor, played by the test.
class monitor_endpoint : public mirn::ipc {
public:
    explicit monitor_endpoint(const std::string &name) : mirn::ipc(mirn::ipc::none, name) {}
    std::string commandReceived(const std::string &request) override
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        return std::string();
    }
    std::mutex mutex;
    std::vector<std::string> requests;
};

TEST_F(GuiModeTest, OverviewStartPacketAndLocationUrl)
{
    RUN_WITH_WINDOWS([this] {
        write(root + "/dev/console", "");
        ASSERT_EQ(::chown((root + "/dev/console").c_str(), 4242, 4242), 0);
        auto monitor = mirn::ipc::create<monitor_endpoint>(jox_utils::monitor_pipe_name(4242));
        jox_main::send_start_overview();
        std::string want;
        mirn_packet<bool>::push(want, true);
        mirn_packet<std::string>::push(want, std::string("dummy"));
        mirn_packet<std::string>::push(want, "\"" + mirn::expand_filename(mirn::get_exe_path()) + "\" overview");
        mirn_packet<std::string>::push(want, std::string("start"));
        EXPECT_TRUE(window_wait([&] {
            std::lock_guard lock(monitor->mutex);
            return monitor->requests.size() == 1;
        }));
        std::lock_guard lock(monitor->mutex);
        ASSERT_EQ(monitor->requests.size(), 1u);
        EXPECT_EQ(monitor->requests[0], want);

        url_catcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        jox_main::open_location("/Users/ann/a b.txt");
        QDesktopServices::unsetUrlHandler("file");
        ASSERT_EQ(catcher.urls.size(), 1);
        // "file:////" and the absolute path: extra slashes name the same file.
        EXPECT_EQ(catcher.urls[0].toString().toStdString(), "file://///Users/ann/a b.txt");
        EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), "///Users/ann/a b.txt");
    });
}

TEST(GuiModeWords, PasswordValuesAreMaskedForTheLog)
{
    EXPECT_EQ(jox_main::masked_words({"grant_silent", "t", "grant_password", "pw", "manage_password", "m", "x"}),
              "grant_silent t grant_password *** manage_password *** x");
    EXPECT_EQ(jox_main::masked_words({"grant_password"}), "grant_password");
    EXPECT_EQ(jox_main::masked_words({"manage_password", "grant_password", "y"}), "manage_password *** y");
}

} // namespace gui_mode_tests

#include "gui_mode_test.moc"
