// The program entry's pieces: the mode table row by row, the quit events'
// limit, the Qt message table, exceptions out of event handlers, the
// application icon and name.
// First: the process header has a member named like a Qt keyword.
#include <mirn-rpt/data/process.h>

#include "qt_app.h"
#include "shell_root.h"

#include <qel_ondurix/shell/jox_application.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_service_update.h>

#include <platform/appkit/appkit.h>

#include <mirn-rpt/core/errlog.h>
#include <support/log_capture.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

using jox_main::app_class;

TEST(ModeTable, RowByRow)
{
    const struct {
        std::vector<std::string> words;
        bool root, local, attached;
        const char *row;
        const char *log_file;
        bool in_temp;
        long cut;
        app_class application;
        bool graphic, local_after, asks_session;
    } cases[] = {
        {{}, false, false, false, "1", "jox_gui.out", false, 0x200000, app_class::gui, true, false, false},
        {{}, true, true, false, "1", "jox_gui.out", false, 0x200000, app_class::gui, true, true, false},
        {{"quit"}, false, false, true, "2", "jox_quit.out", false, 0x40000, app_class::console, false, false, false},
        {{"quit"}, true, true, true, "2", "jox_quit.out", false, 0x40000, app_class::console, false, false, false},
        {{"install"}, true, true, true, "3a", "", true, 0x40000, app_class::none, false, true, false},
        {{"install", "update"}, true, true, true, "3a", "", true, 0x40000, app_class::none, false, true, false},
        {{"uninstall"}, true, true, true, "3b", "", true, 0x40000, app_class::none, false, true, false},
        {{"sudo", "quit"}, true, true, true, "3c", "", true, 0x40000, app_class::none, false, true, false},
        {{"light_dialog", "p"}, true, true, false, "4", "jox_gui.out", false, 0x200000, app_class::gui, false, false,
         true},
        {{"light_dialog", "p"}, false, false, true, "4", "jox_gui.out", false, 0x200000, app_class::gui, true, false,
         true},
        {{"service"}, true, true, true, "5", "jox_service.out", false, 0x400000, app_class::console, false, true,
         false},
        // A set-user-id run: effective root, real user not.
        {{"service"}, false, true, true, "5", "jox_service.out", false, 0x400000, app_class::console, false, true,
         false},
        {{"tray"}, true, true, true, "6a", "jox_tray.out", true, 0x40000, app_class::gui, true, false, true},
        {{"tray", "confirm", "ann"}, false, false, false, "6a", "jox_tray.out", true, 0x40000, app_class::gui, false,
         false, true},
        {{"sudo", "x"}, false, false, true, "6b", "", true, 0x40000, app_class::none, true, false, true},
        // Not root: the service and installer words are ordinary words.
        {{"service"}, false, false, true, "6c", "jox_gui.out", false, 0x200000, app_class::gui, true, false, true},
        {{"install"}, false, false, false, "6c", "jox_gui.out", false, 0x200000, app_class::console, false, false,
         true},
        {{"about"}, true, true, true, "6c", "jox_gui.out", false, 0x200000, app_class::gui, true, false, true},
        {{"about"}, true, true, false, "6c", "jox_gui.out", false, 0x200000, app_class::console, false, false, true},
    };
    for (const auto &c : cases) {
        const std::string label = (c.words.empty() ? std::string("(none)") : c.words[0]) + " root=" +
                                  std::to_string(c.root) + " local=" + std::to_string(c.local);
        int asked = 0;
        const jox_main::mode m = jox_main::choose_mode(c.words, c.root, c.local, [&] {
            ++asked;
            return c.attached;
        });
        EXPECT_EQ(m.row, c.row) << label;
        EXPECT_EQ(m.log_file, c.log_file) << label;
        if (!m.log_file.empty()) {
            EXPECT_EQ(m.log_in_temp, c.in_temp) << label;
        }
        EXPECT_EQ(m.cut_size, c.cut) << label;
        EXPECT_EQ(m.application, c.application) << label;
        EXPECT_EQ(m.graphic_access, c.graphic) << label;
        EXPECT_EQ(m.local_system, c.local_after) << label;
        EXPECT_EQ(asked, c.asks_session ? 1 : 0) << label;
    }
}

// Each log line written to standard error at once, for death tests whose
// log writer thread did not survive the fork.
int lines_to_stderr(const char *line, size_t n)
{
    std::fprintf(stderr, "LINE %.*s\n", int(n), line);
    std::fflush(stderr);
    return 0;
}

void quit_eleven_times()
{
    ondurix_test::qt_app();
    mirn::errlog::set_vlevel(1);
    mirn::errlog::set_log_filter(&lines_to_stderr);
    for (int i = 0; i < 10; ++i)
        jox_main::jox_quit_handler(nullptr, nullptr, 0);
    // The tenth still quits through the loop: exec returns.
    QTimer::singleShot(20000, [] { std::fprintf(stderr, "LOOP TIMED OUT\n"); });
    QCoreApplication::exec();
    std::fprintf(stderr, "LOOP ENDED count=%d\nELEVENTH\n", jox_main::quit_event_count());
    std::fflush(stderr);
    jox_main::jox_quit_handler(nullptr, nullptr, 0);
    std::fprintf(stderr, "SURVIVED\n");
    std::exit(0);
}

TEST(QuitEvents, TheEleventhKillsWithoutALine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_eleven_times(), ::testing::KilledBySignal(SIGKILL),
                "(LINE jox_quit_handler: received quit event\n(LINE[^\n]*\n)*){10}LOOP ENDED count=10\nELEVENTH\n$");
}

TEST(QtMessages, TableOfTypes)
{
    ondurix_test::qt_app();
    net_test::library();
    // main_init installs the handler.
    jox_main::main_init();
    mirn_test::log_capture log;
    qDebug("d %d", 1);
    qWarning("w");
    qCritical("c \xc3\xa9");
    qInfo("info is another type");
    const std::vector<std::string> lines = log.taken();
    std::vector<std::string> qt_lines;
    for (const std::string &l : lines)
        if (l.rfind("qt: ", 0) == 0)
            qt_lines.push_back(l);
    EXPECT_EQ(qt_lines, (std::vector<std::string>{"qt: Debug: d 1", "qt: Warning: w", "qt: Critical: c \xc3\xa9"}));
}

void fatal_message()
{
    jox_main::main_init();
    mirn::errlog::set_vlevel(1);
    mirn::errlog::set_log_filter(&lines_to_stderr);
    qFatal("gone");
}

TEST(QtMessages, FatalIsLoggedThenEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fatal_message(), "LINE qt: Fatal: gone");
}

class throwing : public QObject {
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("handler broke");
        return QObject::event(e);
    }
};

void exception_in_handler()
{
    jox_main::main_init();
    mirn::errlog::set_vlevel(1);
    mirn::errlog::set_log_filter(&lines_to_stderr);
    int argc = 1;
    char name[] = "t";
    char *argv[] = {name, nullptr};
    ConsoleApplication app(argc, argv);
    throwing target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QTimer::singleShot(0, &app, [] { std::fprintf(stderr, "LOOP GOES ON\n"); QCoreApplication::quit(); });
    const int r = QCoreApplication::exec();
    std::fprintf(stderr, "app %s exec %d\n", QCoreApplication::applicationName().toUtf8().constData(), r);
    std::exit(3);
}

TEST(Applications, AnExceptionOutOfAHandlerIsACriticalMessageAndTheLoopGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exception_in_handler(), ::testing::ExitedWithCode(3),
                "LINE qt: Critical: Exception thrown:handler broke\n(.*\n)*LOOP GOES ON\n(.*\n)*app Qel Ondurix exec 0");
}

// The whole program in a child with the installer's body answering
// `answer` (the installer's status): its exit status.
void install_word(const char *word, int answer)
{
    jox_main::hooks().service_update = [answer](bool) { return answer; };
    char program[] = "QelOndurix";
    std::string w = word;
    char *argv[] = {program, w.data(), nullptr};
    std::exit(jox_main::main_entry(2, argv));
}

using InstallerWords = ondurix_test::shell_root;

TEST_F(InstallerWords, ExitOneWhenTheServiceChanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the installer words are root's: run as root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *word;
        jox_main::update_status answer;
        int status;
    } cases[] = {{"install", jox_main::update_status::done, 1},
                 {"install", jox_main::update_status::not_root, 0},
                 {"install", jox_main::update_status::step_failed, 3},
                 {"uninstall", jox_main::update_status::done, 1},
                 {"uninstall", jox_main::update_status::not_root, 0},
                 {"uninstall", jox_main::update_status::step_failed, 3}};
    for (const auto &c : cases)
        EXPECT_EXIT(install_word(c.word, int(c.answer)), ::testing::ExitedWithCode(c.status), "")
            << c.word << " " << int(c.answer);
}

// The tray mode in a child on Qt's offscreen platform: exits 0 when the
// dock icon was hidden before the tray body ran, 2 when it was not.
void tray_mode(std::vector<std::string> words)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    jox_main::hooks().run_tray = [](int, char **) {
        const auto calls = platform::appkit::recorded_calls();
        return std::count(calls.begin(), calls.end(), "transform_process_type") == 1 ? 0 : 2;
    };
    std::vector<char *> argv;
    char program[] = "QelOndurix";
    argv.push_back(program);
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::exit(jox_main::main_entry(int(argv.size() - 1), argv.data()));
}

using TrayMode = ondurix_test::shell_root;

TEST_F(TrayMode, TrayAloneHidesTheDockIconAndTheConsentPromptKeepsIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(tray_mode({"tray"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(tray_mode({"tray", "confirm", "ann", "30", "false"}), ::testing::ExitedWithCode(2), "");
}

using Icon = ondurix_test::shell_root;

TEST_F(Icon, CustomIconOnlyWhenItHasBytes)
{
    const std::string custom = install + "/custom_icon.png";
    const struct {
        const char *bytes; // null: no file
        bool custom;
    } cases[] = {{nullptr, false}, {"", false}, {"\x89PNG", true}};
    for (const auto &c : cases) {
        std::filesystem::remove(custom);
        if (c.bytes)
            write(custom, c.bytes);
        EXPECT_EQ(jox_main::application_icon_path(), c.custom ? custom : ":/jox_shell/app_icon.png")
            << (c.bytes ? std::to_string(std::strlen(c.bytes)) : "none");
    }
}

// Translates only "Qel Ondurix" of the context "main".
class product_translator : public QTranslator {
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        return std::string(context) == "main" && std::string(source) == "Qel Ondurix" ? "Rave Dezare" : QString();
    }
    bool isEmpty() const override { return false; }
};

TEST_F(Icon, ApplicationNameIsTranslatedForAnotherProductOnly)
{
    ondurix_test::qt_app();
    product_translator translator;
    QCoreApplication::installTranslator(&translator);
    const struct {
        const char *directory;
        const char *name;
    } cases[] = {{"/opt/Qel Ondurix", "Qel Ondurix"}, {"/opt/Rave Dezare", "Rave Dezare"}};
    for (const auto &c : cases) {
        jox_utils::set_path_install(c.directory);
        QCoreApplication::setApplicationName("Qel Ondurix");
        jox_main::fix_application_name();
        EXPECT_EQ(QCoreApplication::applicationName().toStdString(), c.name) << c.directory;
    }
    QCoreApplication::removeTranslator(&translator);
    QCoreApplication::setApplicationName("qel-ondurix-tests");
}

} // namespace
