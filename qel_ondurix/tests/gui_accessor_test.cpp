// The settings window accessor on real windows of a private X server: one
// window per process, brought forward only when it is made and not in a
// silent run, forgotten once it is destroyed; and the overview and About
// words' window hooks.
#include "store_root.h"
#include "window_process.h"

#include <qel_ondurix/gui/jox_windows.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_gui.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

using ondurix_test::window_wait;

class GuiAccessorTest : public ondurix_test::store_root_test {};

TEST_F(GuiAccessorTest, OneWindowFrontOnlyWhenMadeAndForgottenWhenDestroyed)
{
    RUN_WITH_WINDOWS([] {
        int fronted = 0;
        qel_jox::gui_put_in_front_hook() = [&](QWidget *) { ++fronted; };
        qel_jox::g_silent_run = false;

        EXPECT_EQ(qel_jox::gui(false), nullptr);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());

        QWidget *first = qel_jox::gui(true);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(qel_jox::gui(true), first);
        EXPECT_EQ(qel_jox::gui(false), first);
        EXPECT_EQ(fronted, 1);
        EXPECT_TRUE(first->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_TRUE(first->testAttribute(Qt::WA_QuitOnClose));
        auto *info = qobject_cast<qel_jox::ConnectionInfo *>(first);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->conn_def.location, xstd::system);
        EXPECT_TRUE(info->client_id.empty());

        // Closing deletes it; the accessor forgets it.
        first->show();
        first->close();
        EXPECT_TRUE(window_wait([] { return qel_jox::gui(false) == nullptr; }));

        // A silent run makes the window but leaves it where it is.
        qel_jox::g_silent_run = true;
        QWidget *silent = qel_jox::gui(true);
        ASSERT_NE(silent, nullptr);
        EXPECT_EQ(fronted, 1);
        EXPECT_FALSE(silent->isVisible());
        delete silent;
        EXPECT_EQ(qel_jox::gui(false), nullptr);
        qel_jox::g_silent_run = false;
        qel_jox::gui_put_in_front_hook() = nullptr;
    });
}

TEST_F(GuiAccessorTest, ClosingTheWindowEndsTheLoopOnlyWhenNoOtherWindowIsOpen)
{
    RUN_WITH_WINDOWS(([] {
        qel_jox::gui_put_in_front_hook() = [](QWidget *) {};
        qel_jox::g_silent_run = false;
        // An application told to quit runs no further event loop: a probe
        // loop then returns -1 at once instead of its own 7. The quit
        // lasts for the process, so the row that quits comes last.
        const auto quit_asked = [] {
            QEventLoop probe;
            QTimer::singleShot(0, &probe, [&probe] { probe.exit(7); });
            return probe.exec() == -1;
        };
        struct row {
            const char *what;
            bool other_open;
            bool quits;
        } rows[] = {
            {"beside another window", true, false},
            {"alone", false, true},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            QLabel other("another window");
            if (r.other_open) {
                other.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
            }
            QWidget *window = qel_jox::gui(true);
            ASSERT_NE(window, nullptr);
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            ASSERT_FALSE(quit_asked());
            window->close();
            EXPECT_TRUE(window_wait([] { return qel_jox::gui(false) == nullptr; }));
            EXPECT_EQ(quit_asked(), r.quits);
        }
        qel_jox::gui_put_in_front_hook() = nullptr;
    }));
}

TEST_F(GuiAccessorTest, WindowWordsRunTheirHookToTheEndOfTheLoop)
{
    RUN_WITH_WINDOWS([] {
        // Without a hook the word makes nothing and ends with 0.
        jox_main::windows() = {};
        EXPECT_EQ(jox_main::run_window("about"), 0);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());

        bool shown = false;
        bool stopped = false;
        QWidget *made = nullptr;
        jox_main::windows().overview = [&] {
            auto w = std::make_unique<QLabel>("overview");
            made = w.get();
            // Once the loop runs, the window is up: end the loop.
            QTimer::singleShot(0, [&] {
                shown = made->isVisible();
                QApplication::quit();
            });
            return std::unique_ptr<QWidget>(std::move(w));
        };
        jox_main::windows().overview_stop_watcher = [&](QWidget *w) { stopped = w == made; };
        EXPECT_EQ(jox_main::run_window("overview"), 0);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
        jox_main::windows() = {};
    });
}

} // namespace
