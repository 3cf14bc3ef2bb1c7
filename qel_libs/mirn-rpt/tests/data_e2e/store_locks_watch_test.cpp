/*
 * Runs the store, the lock classes and the notifier against a real second process. Each test gets
 * a fresh temporary root, starts the child program in one of its modes and talks to it through its
 * output lines, its standard input and its exit code. A line from a holding child serves as the
 * signal that it has taken its lock, so tests read it before they try the same lock. Where a watch
 * starts at an unknown moment, values are written repeatedly until a report arrives.
 */
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>

namespace {

const std::string child_program = MIRN_DATA_E2E_CHILD;

// The other process, with its output read line by line (bounded).
class child {
public:
    explicit child(const std::vector<std::string> &args) : m_process(child_program, args) {}
    // A child in a holding mode would wait on its input indefinitely, so it is killed even when an
    // assertion leaves the test early.
    ~child() { m_process.kill(-9); }

    // Text after the first newline stays in m_output for the next call. When read returns false,
    // whatever has arrived is returned without a newline, possibly an empty string, so the
    // caller's comparison fails instead of hanging.
    std::string line()
    {
        for (;;) {
            const size_t end = m_output.find('\n');
            if (end != std::string::npos) {
                std::string l = m_output.substr(0, end);
                m_output.erase(0, end + 1);
                return l;
            }
            if (!m_process.read(mirn::process::string_reader, &m_output, 10))
                return m_output;
        }
    }
    // Ends a holding mode and waits for its exit code.
    long long finish()
    {
        m_process.close_write();
        long long code = -1;
        EXPECT_TRUE(m_process.wait(10, &code));
        return code;
    }
    void kill() { m_process.kill(-9); }
    bool ended() { return m_process.done(); }
    int pid() const { return m_process.pid(); }

private:
    mirn::process m_process;
    std::string m_output;
};

long long run(const std::vector<std::string> &args) { return mirn::process::system(child_program, args, 10); }

class TwoProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = mirn_test::make_temp_dir("data-e2e");
        ASSERT_FALSE(m_root.empty());
        for (const char *d : {"/etc", "/home"})
            ASSERT_EQ(::mkdir((m_root + d).c_str(), 0755), 0);
        // Both variables must be set before init_storage, here and in the children, which call it
        // themselves; values are shared because both sides resolve to the same root.
        setenv("QEL_SYSTEM_ROOT", m_root.c_str(), 1);
        setenv("HOME", (m_root + "/home").c_str(), 1);
        xstd::init_storage();
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(m_root);
    }
    std::string m_root;
};

TEST_F(TwoProcessTest, StoreValuesCrossProcessesByteExact)
{
    // The explicit length of 25 counts the embedded NUL: 4 + 1 + 8 + 2 + 10.
    const std::string value("line\0with nul\r\nand no end", 25);
    // Written with backslashes and read back with slashes, so both separators must lead to the
    // same key.
    ASSERT_EQ(run({"set", "sys", "Grid\\conn A\\setting-1", xstd::hexcode(value)}), 0);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Grid/conn A/setting-1"), value);

    xstd::set_config_string_ex(xstd::user, "AutoTransport/Last public IP/relay-1", value, xstd::file);
    child reader({"get", "usr", "AutoTransport\\Last public IP\\relay-1"});
    EXPECT_EQ(reader.line(), xstd::hexcode(value));
}

// Readers never see a value missing or half-written while another process
// replaces it.
TEST_F(TwoProcessTest, ReadersSeeWholeValuesWhileAnotherProcessWrites)
{
    // A value exists before the writer starts, so even the first read has something whole to find.
    xstd::set_config_string_ex(xstd::system, "flip", std::string(65536, 'a'), xstd::file);
    child writer({"flip", "flip", "400"});
    int reads = 0;
    // Ends with the writer or after 20000 reads, whichever comes first.
    while (!writer.ended() && reads < 20000) {
        const std::string v = xstd::get_config_string_ex(xstd::system, "flip");
        ++reads;
        // The two legal values differ in length and letter, so a truncated or mixed read equals
        // neither.
        ASSERT_TRUE(v == std::string(65536, 'a') || v == std::string(100000, 'b')) << "size " << v.size();
    }
    EXPECT_GT(reads, 1);
    EXPECT_EQ(writer.finish(), 0);
}

TEST_F(TwoProcessTest, FileLockNamesItsHolderAndIsFreeAfterKill)
{
    const std::string path = m_root + "/session.lock";
    child holder({"lock", path});
    // Reading this line first makes sure the other process holds the lock before this one tries.
    EXPECT_EQ(holder.line(), "1 " + std::to_string(holder.pid()));
    {
        mirn::lock_file mine(path);
        EXPECT_FALSE(mine.locked());
        EXPECT_EQ(mine.locked_by(), std::to_string(holder.pid()));
    }
    // Killing leaves the holder no chance to clean up, so the lock must come free without its help
    // and a leftover file must not block the next owner.
    holder.kill();
    mirn::lock_file after(path);
    EXPECT_TRUE(after.locked());
    EXPECT_EQ(after.locked_by(), std::to_string(getpid()));
}

TEST_F(TwoProcessTest, DirectoryAndInstanceLocksMoveOnWhenTaken)
{
    const std::string d = m_root + "/unpack";
    child dir_holder({"lock_dir", d});
    EXPECT_EQ(dir_holder.line(), "1 " + d);
    {
        // The wanted directory is taken, so the lock settles on the same name with "_1" added. The
        // scope releases it before the holder finishes.
        mirn::lock_directory mine(d);
        ASSERT_TRUE(mine.lock->locked());
        EXPECT_EQ(mine.path, d + "_1");
    }

    // Instances are numbered subdirectories starting at 1; with 1 taken, this process gets 2.
    const std::string root = m_root + "/sessions";
    child instance_holder({"lock_instance", root});
    EXPECT_EQ(instance_holder.line(), "1 " + root + "/1");
    mirn::lock_instance mine(root);
    ASSERT_TRUE(mine.lock->locked());
    EXPECT_EQ(mine.path, root + "/2");
    EXPECT_EQ(dir_holder.finish(), 0);
    EXPECT_EQ(instance_holder.finish(), 0);
    // Released by its holder's end: the directory lock removed its empty
    // directory, the instance stays for its next user.
    struct stat st;
    EXPECT_NE(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(::stat((root + "/1/remove.dir").c_str(), &st), 0);
}

// The service's case: it watches a store key that another program writes.
TEST_F(TwoProcessTest, WatcherSeesAnotherProcessWriteAStoreKey)
{
    class recorder : public mirn::fs_notifier {
    public:
        // The mutex, condition variable and list are used by changed, so the notifier has to stop
        // before they are destroyed.
        ~recorder() override { stop_notifier(); }
        void changed(const std::string &key) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            keys.push_back(key);
            cv.notify_all();
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> keys;
    } watcher;
    xstd::set_config_string_ex(xstd::system, "Grid\\existing", "1", xstd::file);
    watcher.add_key(xstd::system, "Grid", 0);
    // The watch is in place shortly after add_key; values written before
    // that go unreported, so the other process writes until one is.
    bool seen = false;
    // At most 20 rounds of 250 ms of waiting, besides the time the child runs take. "31" is the
    // hex form of "1".
    for (int i = 0; i < 20 && !seen; ++i) {
        ASSERT_EQ(run({"set", "sys", "Grid\\v" + std::to_string(i), "31"}), 0);
        std::unique_lock<std::mutex> lock(watcher.mutex);
        // The predicate is checked before sleeping, so a report that came in while the child was
        // running is not missed.
        seen = watcher.cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return !watcher.keys.empty(); });
    }
    ASSERT_TRUE(seen);
    {
        // The watcher may still report more writes meanwhile.
        std::lock_guard<std::mutex> lock(watcher.mutex);
        // The report names the watched key, not the value below it that was written.
        EXPECT_EQ(watcher.keys[0], "//SYS/Grid");
    }

    // And the other way round: a watcher in another process, whose watch is
    // armed at a moment this process cannot see, so values are written until
    // it reports (bounded).
    child other({"watch_key", "usr", "A\\B"});
    xstd::set_config_string_ex(xstd::user, "A\\B\\x", "1", xstd::file);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 100 && !stop; ++i) {
            xstd::set_config_string_ex(xstd::user, "A\\B\\y" + std::to_string(i), "1", xstd::file);
            // The recorder's mutex and condition variable serve here as a pause of 50 ms that stop
            // can cut short. A report arriving at the recorder also wakes the wait, but the
            // predicate sends it back to sleep.
            std::unique_lock<std::mutex> lock(watcher.mutex);
            watcher.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop.load(); });
        }
    });
    const std::string reported = other.line();
    {
        // Setting stop under the mutex keeps the change from falling between the writer's
        // predicate check and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(watcher.mutex);
        stop = true;
        watcher.cv.notify_all();
    }
    // The thread uses stop and watcher by reference, so it must be joined before they go out of
    // scope.
    writer.join();
    // The key comes back with the separators it was registered with.
    EXPECT_EQ(reported, "//USR/A\\B");
    EXPECT_EQ(other.finish(), 0);
}

} // namespace
