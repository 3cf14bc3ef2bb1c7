// As root: a real loop image mounted and unmounted while the mount watcher
// and the system logger run on the machine's own /proc and /sys.
#include "../OplogTestSupport.h"
#include "CYNX2EventLoop.h"
#include "CYNX2OperationLoggerX.h"
#include "CYNX2SystemLogX.h"
#include "CYNX2VolumeWatcher.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace oplog_test;

namespace {

// Runs a tool with its output on /dev/null; its first output line when
// `firstLine` is given.
int run(std::vector<std::string> argv, std::string *firstLine = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; rc == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (firstLine)
        *firstLine = text.substr(0, text.find('\n'));
    return status;
}

} // namespace

TEST(RealLoopMount, AMountedImageIsRecordedAndItsUnmountToo)
{
    if (geteuid() != 0 || access("/usr/sbin/losetup", X_OK) != 0 || access("/sbin/mkfs.ext4", X_OK) != 0)
        GTEST_SKIP() << "needs root, losetup and mkfs.ext4";
    OplogRoot root;
    std::filesystem::create_directory_symlink("/proc", root.path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.path("/sys"));
    const std::string image = root.path("/image"), point = root.path("/VOLUME");
    root.mkdir("/VOLUME");
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 8 * 1024 * 1024);
    }
    ASSERT_EQ(run({"/sbin/mkfs.ext4", "-q", "-F", image}), 0);
    std::string device;
    if (run({"/usr/sbin/losetup", "-f", "--show", image}, &device) != 0 || device.empty())
        GTEST_SKIP() << "no loop device here";

    CYNX2OperationLogXMLMaker maker("log", "1.2", root.agentDir() + "/.operation.log", nullptr);
    ASSERT_TRUE(maker.init());
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    CYNX2EventLoop loop;
    TestSignal handled;
    loop.addHandler(CYNX2SystemLogX::VOLUME_CLASS, [&](const CYNX2Event &) { handled.notify(); });
    auto logger = std::make_unique<CYNX2SystemLogX>(loop);
    std::thread main([&] { loop.run(); });
    CYNX2VolumeWatcher watcher(loop);
    watcher.start();

    // The watcher's first table is the one before the mount; a mount done
    // before it looked would be taken as present from the start.
    bool mounted = false;
    for (int i = 0; i < 20 && !mounted; ++i) {
        ASSERT_EQ(mount(device.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << device;
        mounted = handled.waitFor(1, std::chrono::milliseconds(600));
        if (!mounted)
            umount(point.c_str());
    }
    EXPECT_TRUE(mounted);
    umount(point.c_str());
    EXPECT_TRUE(handled.waitFor(2));
    watcher.stop();
    loop.quit();
    main.join();
    logger.reset();
    run({"/usr/sbin/losetup", "-d", device});
    CYNX2OperationLoggerX::setXMLMaker(nullptr);

    ASSERT_TRUE(maker.saveXML(false));
    const std::string text = TempSystemRoot::read(maker.getWritedLogFileName());
    EXPECT_NE(text.find("<command>MOUNT_DEV</command>"), std::string::npos);
    EXPECT_NE(text.find("<device_path>VOLUME</device_path>"), std::string::npos);
    EXPECT_NE(text.find("<command>UNMOUNT_DEV</command>"), std::string::npos);
}
