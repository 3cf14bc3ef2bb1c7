// The session program's drop window on a private X server, against a
// session host endpoint that the test plays: the greeting and the early
// returns, the end of the host, the position table, drops, the file
// selection, the quit question, the stop routine and the requests it
// serves.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/gui/jox_light_dialog.h>

#include <platform/openpanel/open_panel.h>

#include <QtUtils/qtutils_translator.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/ipc.h>
#include <support/log_capture.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace light_dialog_tests {

using ondurix_test::window_wait;
using string_map = std::map<std::string, std::string>;

// The session host's endpoint: answers "hello" with `pid` and records every
// request.
class host_endpoint : public mirn::ipc {
public:
    host_endpoint(const std::string &name, uint64_t pid) : mirn::ipc(mirn::ipc::none, name), m_pid(pid) {}
    std::string commandReceived(const std::string &request) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        std::string reply;
        if (m_requests.size() == 1)
            mirn_packet<uint64_t>::push(reply, m_pid);
        return reply;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    uint64_t m_pid;
};
using host_ptr = mirn::ipc::server_ptr<host_endpoint>;

std::string packet(const std::vector<std::string> &strings)
{
    std::string p;
    for (const auto &s : strings)
        mirn_packet<std::string>::push(p, s);
    return p;
}

std::string files_packet(const std::vector<std::string> &paths, const std::string &session, const std::string &command)
{
    std::string p;
    mirn_packet<std::vector<std::string>>::push(p, paths);
    mirn_packet<std::string>::push(p, session);
    mirn_packet<std::string>::push(p, command);
    return p;
}

// The host's parameter string, in its strict %-encoding.
std::string parameters(const string_map &load = {}, const std::string &instance = "qellightfast_77001")
{
    string_map p{{"session", "s.1"}, {"instance", instance}, {"username", "ann"}};
    if (!load.empty()) {
        std::string packed;
        mirn_packet<string_map>::push(packed, load);
        p["on_load"] = packed;
    }
    return cgi_get_param(p, urlencode_strict);
}

// Counts the process ends and leaves the loop instead.
struct light_double {
    std::atomic<int> ended{0};
    std::atomic<bool> answer{false};
    light_double()
    {
        qRegisterMetaType<opts_map>("opts_map");
        QCoreApplication::installTranslator(QtUtils::TrEngineTranslator::get());
        qel_light::light_hooks().end_process = [this] {
            ++ended;
            QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
        };
        qel_light::light_hooks().no_parameters_pause_ms = 0;
        qel_light::light_hooks().ask_quit = [this](QWidget *) { return answer.load(); };
    }
    ~light_double() { qel_light::reset_light_hooks(); }
};

class LightDialogTest : public ondurix_test::shell_root {};

TEST_F(LightDialogTest, GreetsTheHostAndEndsWithIt)
{
    RUN_WITH_WINDOWS([] {
        light_double d;
        // Early returns: no parameters; no host behind them.
        for (const std::string &p : {std::string(), parameters()}) {
            SCOPED_TRACE(p);
            mirn_test::log_capture log;
            // On the heap, so that a sanitizer sees any later use of it.
            auto window = std::make_unique<qel_light::main_dlg>(p);
            window->run_dlg();
            EXPECT_FALSE(window->isVisible());
            window.reset();
            bool said = false;
            for (const std::string &line : log.taken())
                said = said || line.find(p.empty() ? "light instance not available"
                                                               : "light instance not running")
                    != std::string::npos;
            EXPECT_TRUE(said);
            // A request after the window went finds no endpoint of it.
            EXPECT_FALSE(mirn::ipc::sendCommandEx(qel_light::own_endpoint_name(), "show", mirn::ipc::in_home_dir,
                                                  nullptr));
        }

        // A host process to watch: a child that waits to be killed.
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        host_ptr host = mirn::ipc::create<host_endpoint>("qellightfast_77001", uint64_t(child));
        qel_light::main_dlg window(parameters());
        bool shown = false;
        QString title;
        QTimer::singleShot(0, [&] {
            shown = window.isVisible();
            title = window.windowTitle();
            ::kill(child, SIGKILL);
        });
        window.run_dlg();
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(shown);
        EXPECT_EQ(title, "ann is connected");
        EXPECT_FALSE(window.form().image->pixmap(Qt::ReturnByValue).isNull());
        EXPECT_EQ(d.ended.load(), 1);
        std::string greeting;
        mirn_packet<std::string>::push(greeting, qel_light::own_endpoint_name());
        mirn_packet<uint64_t>::push(greeting, uint64_t(::getpid()));
        mirn_packet<std::string>::push(greeting, std::string("s.1"));
        mirn_packet<std::string>::push(greeting, std::string("hello"));
        ASSERT_FALSE(host->requests().empty());
        EXPECT_EQ(host->requests()[0], greeting);
    });
}

struct place_case {
    const char *name;
    string_map load;
    // Expected top-left from the available area (x, y, width, height) and
    // the window's size; none: where it was.
    std::function<QPoint(const QRect &area, const QSize &size)> at;
    bool on_top;
    const char *state; // "normal", "minimized", "hidden"
};

TEST_F(LightDialogTest, PlacementAndShowStateFollowTheLoadOptions)
{
    const auto body = [] {
        light_double d;
        const auto right_bottom = [](int dx, int dy) {
            return [dx, dy](const QRect &a, const QSize &s) {
                return QPoint(a.x() + a.width() - s.width() - dx, a.y() + a.height() - s.height() - dy);
            };
        };
        const QPoint start(37, 41);
        const auto stays = [start](const QRect &, const QSize &) { return start; };
        const place_case cases[] = {
            {"no options", {}, right_bottom(0, 0), true, "normal"},
            {"margins", {{"pos", "rightbottom(10,20)"}}, right_bottom(10, 20), true, "normal"},
            {"left top", {{"pos", "lefttop(5,5)"}}, [](const QRect &, const QSize &) { return QPoint(5, 5); }, true,
             "normal"},
            {"centre", {{"pos", "center"}},
             [](const QRect &a, const QSize &s) {
                 return QPoint((a.width() - s.width()) / 2, (a.height() - s.height()) / 2);
             },
             true, "normal"},
            {"margin beyond half", {{"pos", "lefttop(900,5)"}}, stays, true, "normal"},
            {"negative margin", {{"pos", "lefttop(-1,5)"}}, stays, true, "normal"},
            {"unknown corner", {{"pos", "middle"}}, stays, true, "normal"},
            {"not on top", {{"topmost", "false"}}, right_bottom(0, 0), false, "normal"},
            {"off", {{"topmost", "off"}}, right_bottom(0, 0), false, "normal"},
            {"on top kept", {{"topmost", "true"}}, right_bottom(0, 0), true, "normal"},
            {"iconized", {{"iconize", "true"}}, right_bottom(0, 0), true, "hidden"},
            {"minimized", {{"iconize", "false"}, {"minimize", ""}}, right_bottom(0, 0), true, "minimized"},
            {"not minimized", {{"minimize", "false"}}, right_bottom(0, 0), true, "normal"},
        };
        const QRect area = QGuiApplication::screens().value(0)->availableGeometry();
        for (const place_case &c : cases) {
            SCOPED_TRACE(c.name);
            qel_light::main_dlg window(parameters(c.load));
            window.move(start);
            window.position();
            QCoreApplication::processEvents();
            EXPECT_EQ(window.pos(), c.at(area, window.frameGeometry().size()));
            EXPECT_EQ(bool(window.windowFlags() & Qt::WindowStaysOnTopHint), c.on_top);
            const std::string state = !window.isVisible() ? "hidden" : window.isMinimized() ? "minimized" : "normal";
            EXPECT_EQ(state, c.state);
            if (state == "normal" && c.at(area, window.frameGeometry().size()) != start) {
                EXPECT_TRUE(area.contains(window.frameGeometry()))
                    << window.frameGeometry().y() + window.frameGeometry().height() << " > " << area.bottom() + 1;
            }
            if (std::string(c.name) == "margins")
                ondurix_test::window_screenshot(&window, "drop_window");
        }
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(LightDialogTest, DropsSelectionsAndTheQuitQuestionReachTheHost)
{
    const auto body = [] {
        light_double d;
        host_ptr host = mirn::ipc::create<host_endpoint>("qellightfast_77001", uint64_t(1));
        qel_light::main_dlg window(parameters());
        // The first request of the host's log is the reply to a greeting.
        host->commandReceived("greeting");
        const auto sent = [&](const std::string &want) {
            return window_wait([&] {
                const std::vector<std::string> got = host->requests();
                return std::count(got.begin(), got.end(), want) == 1;
            });
        };

        // Drops: file URLs only, each path once, sorted.
        const auto drag = [&](const QList<QUrl> &urls) {
            QMimeData data;
            data.setUrls(urls);
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &enter);
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            if (enter.isAccepted())
                QCoreApplication::sendEvent(&window, &drop);
            return enter.isAccepted();
        };
        EXPECT_FALSE(drag({QUrl("https://example.org/a")}));
        EXPECT_TRUE(drag({QUrl::fromLocalFile("/tmp/b"), QUrl::fromLocalFile("/tmp/a"), QUrl::fromLocalFile("/tmp/b"),
                          QUrl("https://example.org/a")}));
        EXPECT_TRUE(sent(files_packet({"/tmp/a", "/tmp/b"}, "s.1", "file_transfer.send")));
        EXPECT_EQ(host->requests().size(), 2u);

        // The host's selection request, through the window's endpoint: the
        // ticked check box makes it a "sync".
        platform::scripted_open_panel panel;
        platform::set_open_panel_backend(&panel);
        panel.answer = {true, {"/d/y", "/d/x", "/d/y"}, true};
        std::string ask;
        mirn_packet<string_map>::push(ask, {{"type", "file_multi"}, {"title", "Pick"}, {"checkbox_text", "Sync"}});
        mirn_packet<std::string>::push(ask, std::string("file_transfer.select_file_multi"));
        ASSERT_TRUE(mirn::ipc::sendCommandEx(qel_light::own_endpoint_name(), ask, mirn::ipc::in_home_dir, nullptr));
        EXPECT_TRUE(sent(files_packet({"/d/x", "/d/y"}, "s.1", "file_transfer.sync")));
        ASSERT_EQ(panel.requests.size(), 1u);
        EXPECT_EQ(panel.requests[0].title, "Pick");
        EXPECT_TRUE(panel.requests[0].multiple);
        // Any request brings the window up.
        EXPECT_TRUE(window.isVisible());
        // An unknown kind runs no selection.
        window.files({{"type", "other"}});
        EXPECT_EQ(panel.requests.size(), 1u);
        platform::set_open_panel_backend(nullptr);

        // The quit question: No leaves everything; Yes asks the host to stop.
        window.done(0);
        EXPECT_EQ(host->requests().size(), 3u);
        d.answer = true;
        window.done(0);
        EXPECT_TRUE(sent(packet({"s.1", "stop"})));
        EXPECT_EQ(d.ended.load(), 0);
        // The host gone: the window stops itself, once the flag says so.
        host.reset();
        flag::item_api *pipe_error = mirn_flag_init_system()->find("2017-12-04 stop dialog on pipe error");
        ASSERT_NE(pipe_error, nullptr);
        pipe_error->set(false, false);
        window.done(0);
        EXPECT_EQ(d.ended.load(), 0);
        pipe_error->set(true, false);
        window.done(0);
        EXPECT_EQ(d.ended.load(), 1);
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(LightDialogTest, StopRunsOnceFromAnyThreadAndCloseStopsUnderEitherFlag)
{
    const auto body = [] {
        light_double d;
        {
            qel_light::main_dlg window(parameters());
            std::vector<std::thread> stoppers;
            for (int i = 0; i < 8; ++i)
                stoppers.emplace_back([] { qel_light::stop_dialog(); });
            for (std::thread &t : stoppers)
                t.join();
            EXPECT_EQ(d.ended.load(), 1);
            // Its endpoint is gone.
            EXPECT_FALSE(mirn::ipc::sendCommandEx(qel_light::own_endpoint_name(), "show", mirn::ipc::in_home_dir,
                                                  nullptr));
        }
        flag::item_api *deadlock_fix = mirn_flag_init_system()->find("2017-12-04 fixed close qel light dialog deadlock");
        ASSERT_NE(deadlock_fix, nullptr);
        for (bool on : {true, false}) {
            SCOPED_TRACE(on);
            deadlock_fix->set(false, on);
            const int before = d.ended.load();
            qel_light::main_dlg window(parameters());
            ASSERT_TRUE(mirn::ipc::sendCommandEx(qel_light::own_endpoint_name(), "close", mirn::ipc::in_home_dir,
                                                 nullptr));
            EXPECT_TRUE(window_wait([&] { return d.ended.load() == before + 1; }));
            EXPECT_FALSE(mirn::ipc::sendCommandEx(qel_light::own_endpoint_name(), "show", mirn::ipc::in_home_dir,
                                                  nullptr));
        }
        deadlock_fix->set(true, false);
    };
    RUN_WITH_WINDOWS(body);
}

} // namespace light_dialog_tests
