#include "driver_fixture.h"

#include "../background_hold.h"

#include <mirn-rpt/data/config_store.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvsc::mac {
namespace {

class BackgroundHold : public testing::driver_test {
protected:
    void SetUp() override
    {
        start();
        if (HasFatalFailure() || IsSkipped())
            return;
        xstd::init_storage();
        write_pictures({"/Users/me/beach.jpg"});
    }
    static void write_pictures(const std::vector<std::string> &paths)
    {
        std::ofstream out(desktop_pictures_path(), std::ios::trunc);
        for (const std::string &p : paths)
            out << p << "\n";
    }
    uint32_t root_pixel()
    {
        uint8_t px[4];
        x->capture({5, 5, 1, 1}, px, 4);
        return uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16;
    }
    static std::string active() { return xstd::get_config_string_ex(xstd::user, "/qellight/desktop/optimize/active"); }
};

TEST_F(BackgroundHold, TwoHoldsInOneProcessRemoveOnceAndRestoreAfterTheLast)
{
    const uint32_t before = root_pixel();
    {
        background_hold first, second;
        first.want(true);
        EXPECT_EQ(desktop_pictures().front(), gray_picture);
        EXPECT_EQ(current_active_bg_count(), 1);
        EXPECT_EQ(active(), "1");
        EXPECT_EQ(root_pixel(), 0x404040u);
        second.want(true);
        EXPECT_EQ(current_active_bg_count(), 1);
        first.want(false);
        EXPECT_EQ(desktop_pictures().front(), gray_picture);
        // The second hold ends with its owner.
    }
    EXPECT_EQ(desktop_pictures().front(), "/Users/me/beach.jpg");
    EXPECT_EQ(current_active_bg_count(), 0);
    EXPECT_EQ(active(), "0");
    EXPECT_EQ(root_pixel(), before);
    // The count file is private to its user.
    struct stat st;
    ASSERT_EQ(lstat(count_file_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackgroundHold, ProcessesShareTheCountAndTheLastOneRestores)
{
    // Each child takes a hold, reports, and waits for its turn to end.
    struct child {
        pid_t pid;
        int go;
    };
    auto spawn = [](int ready_fd) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            {
                background_hold hold;
                hold.want(true);
                char c = 1;
                (void)!write(ready_fd, &c, 1);
                (void)!read(go[0], &c, 1);
            }
            _exit(0);
        }
        close(go[0]);
        return child{pid, go[1]};
    };
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    char c;
    child a = spawn(ready[1]);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    child b = spawn(ready[1]);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(current_active_bg_count(), 2);
    EXPECT_EQ(desktop_pictures().front(), gray_picture);
    auto finish = [&](child &ch) {
        (void)!write(ch.go, "x", 1);
        int status = 0;
        waitpid(ch.pid, &status, 0);
        close(ch.go);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    finish(a);
    EXPECT_EQ(current_active_bg_count(), 1);
    EXPECT_EQ(desktop_pictures().front(), gray_picture);
    finish(b);
    EXPECT_EQ(current_active_bg_count(), 0);
    EXPECT_EQ(desktop_pictures().front(), "/Users/me/beach.jpg");
    close(ready[0]);
    close(ready[1]);
}

TEST_F(BackgroundHold, RestoreFillsExtraScreensAndAStaleFlagKeepsTheSavedPictures)
{
    // Left by a crash: removed flag set, the saved list, no count file.
    xstd::set_config_list(xstd::user, "/qellight/desktop/optimize/backgrounds", {"/one.png"}, xstd::file);
    xstd::set_config_string_ex(xstd::user, "/qellight/desktop/optimize/active", "1", xstd::file);
    write_pictures({gray_picture});
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "A", "320/80x480/120+0+0", "none"}), 0);
    {
        background_hold hold;
        hold.want(true);  // count 0 but flag set: nothing saved over the user's pictures
        std::vector<std::string> saved;
        xstd::get_config_list(xstd::user, "/qellight/desktop/optimize/backgrounds", saved);
        EXPECT_EQ(saved, (std::vector<std::string>{"/one.png"}));
        EXPECT_EQ(current_active_bg_count(), 1);
    }
    // Two screens, one saved path: both get it.
    EXPECT_EQ(desktop_pictures(), (std::vector<std::string>{"/one.png", "/one.png"}));
    EXPECT_EQ(active(), "0");
}

TEST_F(BackgroundHold, ACountFileThatIsALinkIsNotFollowed)
{
    const std::string target = root + "/elsewhere";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), count_file_path().c_str()), 0);
    background_hold hold;
    hold.want(true);
    EXPECT_EQ(current_active_bg_count(), 0);
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

} // namespace
} // namespace kvsc::mac
