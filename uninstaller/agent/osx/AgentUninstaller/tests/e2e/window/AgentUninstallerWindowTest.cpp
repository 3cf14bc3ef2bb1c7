#include "AgentUninstaller.h"
#include "UninstallFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// fontconfig keeps a few allocations of its own for the life of the process;
// they are its cache, not ours, so the leak check of sanitizer builds
// leaves them out.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Qt's event queue is guarded by Qt's own futex-based locks, which a
// thread-sanitizer build cannot see in the uninstrumented Qt libraries.
extern "C" const char *__tsan_default_suppressions() { return "race:libQt5Core.so\n"; }

namespace {

class UninstallWindow : public uninstall_fixture::UninstallFixture
{
protected:
    void SetUp() override
    {
        UninstallFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "AgentUninstallerWindowTest";
        static char *argv[] = {name, nullptr};
        AgentUninstaller::makeApplication(argc, argv);
        std::filesystem::create_directories(UNINSTALLER_SCREENSHOT_DIR);
    }
    std::unique_ptr<AgentUninstaller> makeWindow(const std::string &locale)
    {
        AgentUninstaller::Options options;
        options.helperTool = helper;
        options.locale = locale;
        options.pause = [](int) {};
        auto window = std::make_unique<AgentUninstaller>(options);
        window->show();
        return window;
    }
    void shoot(AgentUninstaller &window, const std::string &name, bool sheet = false)
    {
        EXPECT_TRUE(window.saveScreenshot(std::string(UNINSTALLER_SCREENSHOT_DIR) + "/" + name + ".png", sheet)) << name;
    }
};

TEST_F(UninstallWindow, ConfirmThenUninstallInEnglish)
{
    auto window = makeWindow("en_US");
    AgentUninstaller::State s = window->state();
    EXPECT_EQ(s.execTitle, "Continue");
    EXPECT_TRUE(s.execEnabled);
    EXPECT_TRUE(s.endEnabled);
    EXPECT_FALSE(s.progressVisible);
    shoot(*window, "en-1-before-confirmation");

    // Cancel on the sheet changes nothing.
    window->processStart();
    EXPECT_TRUE(window->state().sheetShown);
    shoot(*window, "en-2-sheet", true);
    ASSERT_TRUE(window->answerSheet(false));
    s = window->state();
    EXPECT_FALSE(s.sheetShown);
    EXPECT_EQ(s.execTitle, "Continue");
    EXPECT_FALSE(s.progressVisible);
    EXPECT_EQ(s.message, "");

    // Yes only retitles the button: nothing is removed yet.
    window->processStart();
    ASSERT_TRUE(window->answerSheet(true));
    s = window->state();
    EXPECT_EQ(s.execTitle, "Uninstall");
    EXPECT_EQ(s.message, "Start uninstall. This will take a few minutes.");
    EXPECT_TRUE(s.progressVisible);
    EXPECT_TRUE(nothingRemoved());
    EXPECT_TRUE(mServer->requests().empty());

    window->processStart();
    s = window->state();
    EXPECT_FALSE(s.execEnabled) << "both buttons are off while the worker runs";
    EXPECT_FALSE(s.endEnabled);
    ASSERT_TRUE(window->waitForWorker(90000));
    s = window->state();
    EXPECT_EQ(s.message, "Uninstall finished. Please restart the computer.");
    EXPECT_FALSE(s.execEnabled);
    EXPECT_TRUE(s.endEnabled);
    EXPECT_FALSE(s.resultVisible);
    EXPECT_EQ(s.progress, 100);
    EXPECT_FALSE(exists("/usr/local/VelmoMacAgent"));
    EXPECT_FALSE(exists("/Users/alice/.VelmoMacAgent"));
    shoot(*window, "en-3-finished");
}

TEST_F(UninstallWindow, JapaneseTextsAndARefusedPasswordReEnablesBothButtons)
{
    auto window = makeWindow("ja_JP");
    EXPECT_EQ(window->state().execTitle, "続ける");
    shoot(*window, "ja-1-before-confirmation");
    window->processStart();
    shoot(*window, "ja-2-sheet", true);
    ASSERT_TRUE(window->answerSheet(true));
    EXPECT_EQ(window->state().execTitle, "アンインストール");
    EXPECT_EQ(window->state().message, "アンインストールを開始します。処理に時間がかかることがあります。");

    uninstall::CYNX2Authorization::setRefusalForTesting(true);
    window->processStart();
    ASSERT_TRUE(window->waitForWorker(30000));
    AgentUninstaller::State s = window->state();
    EXPECT_TRUE(s.execEnabled);
    EXPECT_TRUE(s.endEnabled);
    EXPECT_FALSE(s.resultVisible);
    EXPECT_TRUE(nothingRemoved());

    // Pressed again, with the password given this time.
    uninstall::CYNX2Authorization::setRefusalForTesting(false);
    window->processStart();
    ASSERT_TRUE(window->waitForWorker(90000));
    s = window->state();
    EXPECT_EQ(s.message, "アンインストールが終了しました。再起動してください。");
    EXPECT_FALSE(exists("/usr/local/VelmoMacAgent"));
    shoot(*window, "ja-3-finished");
}

TEST_F(UninstallWindow, ARefusedDeleteIdShowsTheFailure)
{
    script("DELETEID response=NG");
    auto window = makeWindow("en_US");
    window->processStart();
    ASSERT_TRUE(window->answerSheet(true));
    window->processStart();
    ASSERT_TRUE(window->waitForWorker(90000));
    const AgentUninstaller::State s = window->state();
    EXPECT_EQ(s.message, "Failed uninstall. Please restart the computer.");
    EXPECT_EQ(s.result, "Failed transferring agent logs for remove.");
    EXPECT_TRUE(s.endEnabled);
    EXPECT_FALSE(s.execEnabled);
    EXPECT_TRUE(nothingRemoved());
}

} // namespace
