#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/fs_notifier.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

using namespace mirn;

namespace {

// Records the keys it is called with and lets the test wait for them.
class recorder : public fs_notifier {
public:
    ~recorder() override { stop_notifier(); }

    void changed(const std::string &key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys.push_back(key);
        m_cv.notify_all();
    }

    // Waits until `key` has been reported `count` times in all.
    bool wait_for(const std::string &key, size_t count, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return count_locked(key) >= count; });
    }

    size_t count(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return count_locked(key);
    }

private:
    size_t count_locked(const std::string &key) const
    {
        size_t n = 0;
        for (const auto &k : m_keys)
            n += k == key;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_keys;
};

void touch(const std::string &path, const char *text = "x")
{
    std::ofstream(path, std::ios::app) << text;
}

class FsNotifierTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = mirn_test::make_temp_dir("fs-notifier-test");
        ASSERT_FALSE(m_dir.empty());
        for (const char *d : {"/a", "/a/sub", "/marker", "/home"})
            ASSERT_EQ(::mkdir((m_dir + d).c_str(), 0755), 0);
        touch(m_dir + "/a/existing");
        setenv("HOME", (m_dir + "/home").c_str(), 1);
        xstd::init_storage();
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(m_dir);
    }
    // The watcher handles events in order: once the marker directory's
    // change is reported, any change made before it has been reported too.
    // A marker made before its watch is (again) in place goes unreported, so
    // markers are made until one is.
    void sync(recorder &r)
    {
        const std::string marker = m_dir + "/marker";
        const size_t before = r.count(marker);
        for (int i = 0; i < 40; ++i) {
            touch(marker + "/m" + std::to_string(m_markers++));
            if (r.wait_for(marker, before + 1, 100))
                return;
        }
        FAIL() << "the marker directory is not reported";
    }
    int m_markers = 0;
    std::string m_dir;
};

TEST_F(FsNotifierTest, EntryChangesReportedAndFileWritesSilent)
{
    recorder r;
    const std::string a = m_dir + "/a";
    r.add_dir(a, 0);
    r.add_dir(m_dir + "/marker", 0);
    sync(r); // both watched from here on

    touch(a + "/existing", "more");
    sync(r);
    EXPECT_EQ(r.count(a), 0u);

    touch(a + "/sub/in-subdirectory"); // depth 0: not watched
    sync(r);
    EXPECT_EQ(r.count(a), 0u);

    touch(a + "/new");
    ASSERT_TRUE(r.wait_for(a, 1, 1000));
    sync(r);
    ::chmod(a.c_str(), 0700);
    ASSERT_TRUE(r.wait_for(a, 2, 1000));
    sync(r);
    ASSERT_EQ(::rename((a + "/new").c_str(), (a + "/renamed").c_str()), 0);
    ASSERT_TRUE(r.wait_for(a, 3, 1000));
    sync(r);
    ASSERT_EQ(::unlink((a + "/renamed").c_str()), 0);
    ASSERT_TRUE(r.wait_for(a, 4, 1000));
    sync(r);
    // An entry's chmod uses up the registration; were it silent, a rename
    // right after it (a writer's chmod, then rename) could go unseen.
    ::chmod((a + "/existing").c_str(), 0600);
    ASSERT_TRUE(r.wait_for(a, 5, 1000));
}

// Two entries on one directory share the kernel's registration; dropping
// the one that a link gave (the link goes) ends that registration for both.
// The entry left is armed again and reported, and later changes still come.
TEST_F(FsNotifierTest, EntryWhoseSharedRegistrationIsDroppedStaysWatched)
{
    recorder r;
    const std::string a = m_dir + "/a";
    const std::string b = m_dir + "/b";
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../a", (b + "/link").c_str()), 0);
    r.add_dir(a, 0);
    r.add_dir(b, 1);
    r.add_dir(m_dir + "/marker", 0);
    sync(r);

    ASSERT_EQ(::unlink((b + "/link").c_str()), 0);
    ASSERT_TRUE(r.wait_for(b, 1, 1000));
    ASSERT_TRUE(r.wait_for(a, 1, 1000));
    sync(r);
    touch(a + "/new");
    ASSERT_TRUE(r.wait_for(a, 2, 1000));
}

TEST_F(FsNotifierTest, DepthWatchesSubdirectoriesUnderTopKey)
{
    recorder r;
    const std::string a = m_dir + "/a";
    r.add_dir(a, 1);
    r.add_dir(m_dir + "/marker", 0);
    sync(r);
    touch(a + "/sub/inner");
    ASSERT_TRUE(r.wait_for(a, 1, 1000));
    sync(r);
    // A subdirectory made later is watched after the rescan.
    ASSERT_EQ(::mkdir((a + "/later").c_str(), 0755), 0);
    ASSERT_TRUE(r.wait_for(a, 2, 1000));
    sync(r);
    touch(a + "/later/inner");
    ASSERT_TRUE(r.wait_for(a, 3, 1000));
}

// The one test that waits out the retry of missing paths.
TEST_F(FsNotifierTest, MissingAndRecreatedDirectoriesAreReportedWhenBack)
{
    recorder r;
    const std::string late = m_dir + "/late";
    r.add_dir(late, 0);
    r.add_dir(m_dir + "/marker", 0);
    sync(r);
    ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
    ASSERT_TRUE(r.wait_for(late, 1, 6000));
    sync(r);
    ASSERT_EQ(::rmdir(late.c_str()), 0);
    ASSERT_TRUE(r.wait_for(late, 2, 1000));
    sync(r);
    ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
    ASSERT_TRUE(r.wait_for(late, 3, 6000));
    sync(r);
    touch(late + "/again");
    ASSERT_TRUE(r.wait_for(late, 4, 1000));
}

TEST_F(FsNotifierTest, StoreKeysAndTheirForms)
{
    recorder r;
    xstd::set_config_string_ex(xstd::user, "A\\B\\v", "1", xstd::file);
    r.add_key(xstd::user, "A\\B", 0);
    r.add_dir(m_dir + "/marker", 0);
    sync(r);
    xstd::set_config_string_ex(xstd::user, "A\\B\\w", "2", xstd::file);
    ASSERT_TRUE(r.wait_for("//USR/A\\B", 1, 1000));

    std::string key = "//USR/A\\B";
    EXPECT_FALSE(fs_notifier::is_file(key));
    EXPECT_EQ(fs_notifier::reg_type(key), xstd::user);
    EXPECT_EQ(key, "A\\B");
    key = "//SYS/Qel Ondurix";
    EXPECT_EQ(fs_notifier::reg_type(key), xstd::system);
    EXPECT_EQ(key, "Qel Ondurix");
    for (std::string plain : {"/etc/x", "//XYZ/a"}) {
        EXPECT_TRUE(fs_notifier::is_file(plain) == (plain[1] != '/'));
        EXPECT_THROW(fs_notifier::reg_type(plain), exception);
    }
}

class counting_cb : public fs_notifier_cb {
public:
    void changed(const std::string &key) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back(key);
        cv.notify_all();
        throw exception("callbacks may throw");
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> keys;
};

TEST_F(FsNotifierTest, CountedNotifierCallsItsCallbackAndSurvivesItsExceptions)
{
    refc_obj<counting_cb> cb(new counting_cb);
    refc_obj<fs_notifier_ex> notifier(new fs_notifier_ex(refc_obj<fs_notifier_cb>(cb.raw())));
    const std::string a = m_dir + "/a";
    notifier->add_dir(a, 0);
    // The first create may come before the watch is in place; keep making
    // entries until two reports arrived.
    std::unique_lock<std::mutex> lock(cb->mutex);
    for (int i = 0; cb->keys.size() < 2 && i < 50; ++i) {
        lock.unlock();
        touch(a + "/f" + std::to_string(i));
        lock.lock();
        cb->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return cb->keys.size() >= 2; });
    }
    ASSERT_GE(cb->keys.size(), 2u);
    EXPECT_EQ(cb->keys[0], a);
    lock.unlock();
    notifier.reset(); // joins the idle watcher
    EXPECT_EQ(cb.raw()->reference_count(), 1);
}

} // namespace

namespace {

// A callback that holds the watcher until the test lets it go.
class held_recorder : public recorder {
public:
    // A later change may have the watcher inside changed() still: it is let
    // go for good and the watcher stopped before this class's members go
    // (the base's destructor would stop it only after them).
    ~held_recorder() override
    {
        {
            std::lock_guard<std::mutex> lock(m_hold_mutex);
            m_closing = true;
        }
        m_hold_cv.notify_all();
        stop_notifier();
    }
    void changed(const std::string &key) override
    {
        recorder::changed(key);
        std::unique_lock<std::mutex> lock(m_hold_mutex);
        m_hold_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_hold || m_closing; });
        m_hold = true; // the next callback is held again
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_hold_mutex);
            m_hold = false;
        }
        m_hold_cv.notify_all();
    }

private:
    std::mutex m_hold_mutex;
    std::condition_variable m_hold_cv;
    bool m_hold = true;
    bool m_closing = false;
};

// A status file replaced by a temporary file and a rename: the rename lands
// while the temporary file's callback still runs, and must be reported too.
// A change right after add_dir is reported as well.
TEST_F(FsNotifierTest, ChangeWhileTheCallbackRunsAndRightAfterAddingIsReported)
{
    held_recorder r;
    const std::string a = m_dir + "/a";
    r.add_dir(a, 0);
    touch(a + "/status.tmp");
    ASSERT_TRUE(r.wait_for(a, 1, 5000)) << "the first change after add_dir";
    ASSERT_EQ(::rename((a + "/status.tmp").c_str(), (a + "/status").c_str()), 0);
    r.release();
    EXPECT_TRUE(r.wait_for(a, 2, 5000)) << "the rename made while the callback ran";
    r.release();
}

} // namespace
