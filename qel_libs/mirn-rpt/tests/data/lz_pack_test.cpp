#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>
#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include "../support/test_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using mirn::netbuf;
using mirn_pack::file_list;

namespace {

using mirn_test::what_of;
using mirn_test::read_file;
using mirn_test::exists;

class LzPackTest : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/lz-pack-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir(const std::string &name = "") const { return name.empty() ? m_dir : m_dir + "/" + name; }

    // Unpacks a plain archive without a lock.
    std::string extract(const std::string &destination, const std::string &archive, std::set<std::string> *files)
    {
        return what_of([&] {
            mirn::extract_tar_files(destination, netbuf::from_string(archive), files, nullptr, "");
        });
    }

    std::string m_dir;
};

TEST_F(LzPackTest, PackageRoundTripAndHeaderChecks)
{
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data += std::to_string(i % 977);
    std::string package = mirn_pack::lzma_alone(data);
    netbuf out = netbuf::from_string("old");
    mirn::extract_lz_buffer(netbuf::from_string(package), out);
    EXPECT_EQ(out.to_string(), data);

    // A package split over several buffer pieces reads the same.
    netbuf pieces;
    for (size_t at = 0; at < package.size(); at += 1000)
        pieces.append(netbuf::from_string(package.substr(at, 1000)));
    mirn::extract_lz_buffer(pieces, out);
    EXPECT_EQ(out.size(), static_cast<int>(data.size()));

    std::string empty = mirn_pack::lzma_alone("");
    mirn::extract_lz_buffer(netbuf::from_string(empty), out);
    EXPECT_TRUE(out.empty());

    auto with = [&](int at, const std::string &bytes) {
        std::string p = package;
        p.replace(at, bytes.size(), bytes);
        return p;
    };
    std::string truncated = package.substr(0, package.size() / 2);
    std::string corrupt = package;
    for (size_t i = 20; i < corrupt.size(); i += 7)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    struct bad_case {
        const char *what;
        std::string package;
        const char *error;
    } cases[] = {
        {"shorter than the header", package.substr(0, 12), "mirn-lz-pack:165:extract_lz_buffer"},
        {"properties byte 225", with(0, "\xe1"), "mirn-lz-pack:174:extract_lz_buffer"},
        {"size 0x8000000", with(5, std::string("\x00\x00\x00\x08", 4)), "mirn-lz-pack:187:extract_lz_buffer"},
        {"unknown size (all 0xFF)", with(5, std::string(8, '\xff')), "mirn-lz-pack:187:extract_lz_buffer"},
        {"size larger than the stream", with(5, std::string("\x00\x00\x00\x01", 4)),
         "mirn-lz-pack:211:extract_lz_buffer"},
        {"truncated stream", truncated, "mirn-lz-pack:211:extract_lz_buffer"},
        {"corrupt stream", corrupt, "mirn-lz-pack:211:extract_lz_buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(what_of([&] { mirn::extract_lz_buffer(netbuf::from_string(c.package), out); }).find(c.error),
                  std::string::npos);
    }
}

TEST_F(LzPackTest, FilesLandUnderTheTargetWithMode0755)
{
    mode_t old_mask = umask(077);
    std::set<std::string> files{"kept"};
    std::string archive = mirn_pack::minitar(
        "plugin", {{"bin/tool", "#!/bin/sh\n"}, {"./a", "1"}, {"/b", "2"}, {"c//d", "3"}, {"e/./f", "4"},
                   {"empty", ""}, {"bin/tool", "replaced"}});
    EXPECT_EQ(extract(dir(), archive, &files), "no error");
    umask(old_mask);

    std::string t = dir("plugin");
    EXPECT_EQ(files, (std::set<std::string>{"kept", t + "/bin/tool", t + "/a", t + "/b", t + "/c/d", t + "/e/f",
                                            t + "/empty"}));
    EXPECT_EQ(read_file(t + "/bin/tool"), "replaced");
    EXPECT_EQ(read_file(t + "/c/d"), "3");
    EXPECT_EQ(read_file(t + "/e/f"), "4");
    for (const std::string &f : files) {
        if (f == "kept")
            continue;
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
    }
    struct stat st;
    ASSERT_EQ(stat((t + "/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // An archive of 8 bytes (empty root, no files) only makes the folder.
    EXPECT_EQ(extract(dir("only"), mirn_pack::minitar("", {}), nullptr), "no error");
    EXPECT_TRUE(exists(dir("only")));
    // The root "/abs" needs a destination, and then lands below it.
    EXPECT_NE(extract("", mirn_pack::minitar("/abs", {}), nullptr).find("mirn-lz-pack:232:extract_tar_files"),
              std::string::npos);
    EXPECT_EQ(extract(dir(), mirn_pack::minitar("/abs", {{"f", "x"}}), nullptr), "no error");
    EXPECT_EQ(read_file(dir() + "//abs/f"), "x");
}

TEST_F(LzPackTest, RefusedNamesAndMalformedArchives)
{
    std::string too_many = mirn_pack::tar_string("") + mirn_pack::tar_count(8193);
    for (int i = 0; i < 8193; ++i)
        too_many += mirn_pack::tar_string("f" + std::to_string(i)) + mirn_pack::tar_string("");
    std::string two_then_short = mirn_pack::minitar("", {{"first", "1"}}).substr(0, 4) + mirn_pack::tar_count(2) +
                                 mirn_pack::tar_string("first") + mirn_pack::tar_string("1") +
                                 mirn_pack::tar_string("second") + mirn_pack::tar_count(100) + "short";
    struct bad_case {
        const char *what;
        std::string archive;
        const char *error;
    } cases[] = {
        {"../a", mirn_pack::minitar("", {{"../a", "x"}}), "mirn-lz-pack:23:check_path"},
        {"a/../b", mirn_pack::minitar("", {{"a/../b", "x"}}), "mirn-lz-pack:23:check_path"},
        {"x..y", mirn_pack::minitar("", {{"x..y", "x"}}), "mirn-lz-pack:23:check_path"},
        {".", mirn_pack::minitar("", {{".", "x"}}), "mirn-lz-pack:23:check_path"},
        {"root ..", mirn_pack::minitar("..", {}), "mirn-lz-pack:23:check_path"},
        {"empty name", mirn_pack::minitar("", {{"", "x"}}), "mirn-lz-pack:108:save_single_file"},
        {"only slashes", mirn_pack::minitar("", {{"//", "x"}}), "mirn-lz-pack:108:save_single_file"},
        {"8193 files", too_many, "mirn-lz-pack:256:extract_tar_files"},
        {"data past the end", two_then_short, "mirn-lz-pack:78:check"},
        {"count cut short", mirn_pack::tar_string("") + "\x01\x00", "mirn-lz-pack:78:check"},
        {"length above the limit", mirn_pack::tar_string("") + mirn_pack::tar_count(1) +
                                       mirn_pack::tar_count(0x8000000),
         "mirn-lz-pack:72:check"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = dir("t" + std::to_string(n++));
        std::set<std::string> files;
        EXPECT_NE(extract(target, c.archive, &files).find(c.error), std::string::npos);
        if (std::string(c.what) == "data past the end") {
            // Files before the failure stay, and so do their paths.
            EXPECT_EQ(files, std::set<std::string>{target + "/first"});
            EXPECT_EQ(read_file(target + "/first"), "1");
        } else {
            EXPECT_TRUE(files.empty());
        }
        EXPECT_FALSE(exists(dir("a")));
        EXPECT_FALSE(exists(target + "/f0"));
    }

    std::string most = mirn_pack::tar_string("") + mirn_pack::tar_count(8192);
    for (int i = 0; i < 8192; ++i)
        most += mirn_pack::tar_string("f" + std::to_string(i)) + mirn_pack::tar_string("");
    std::set<std::string> files;
    EXPECT_EQ(extract(dir("most"), most, &files), "no error");
    EXPECT_EQ(files.size(), 8192u);
}

// Links that are already in the target tree are never followed: a folder
// that is a link stops the extraction, a file that is a link is replaced.
TEST_F(LzPackTest, LinksInTheTargetAreNotFollowed)
{
    ASSERT_EQ(mkdir(dir("outside").c_str(), 0755), 0);
    {
        std::ofstream(dir("outside/victim")) << "precious";
    }
    ASSERT_EQ(mkdir(dir("t").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir("outside").c_str(), dir("t/bin").c_str()), 0);
    ASSERT_EQ(symlink(dir("outside/victim").c_str(), dir("t/tool").c_str()), 0);

    std::set<std::string> files;
    EXPECT_EQ(extract(dir("t"), mirn_pack::minitar("", {{"tool", "new"}}), &files), "no error");
    EXPECT_EQ(read_file(dir("outside/victim")), "precious");
    struct stat st;
    ASSERT_EQ(lstat(dir("t/tool").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir("t/tool")), "new");

    EXPECT_NE(extract(dir("t"), mirn_pack::minitar("", {{"bin/victim", "evil"}}), &files), "no error");
    EXPECT_EQ(read_file(dir("outside/victim")), "precious");
}

TEST_F(LzPackTest, SecondAttemptGoesToASuffixedFolderWithFreshPaths)
{
    std::string package = mirn_pack::lzma_alone(mirn_pack::minitar("plugin", {{"a", "1"}, {"bin/lib.so", "2"}}));
    // A link where the first attempt wants a folder makes that attempt fail
    // after it wrote "a".
    ASSERT_EQ(mkdir(dir("plugin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/tmp", dir("plugin/bin").c_str()), 0);

    std::set<std::string> files;
    std::unique_ptr<mirn::lock_directory> lock(mirn::extract_lz_files_ex(dir(), package, &files));
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->lock && lock->lock->locked());
    std::string prefix = dir("plugin_");
    ASSERT_EQ(lock->path.size(), prefix.size() + 8) << lock->path;
    EXPECT_EQ(lock->path.substr(0, prefix.size()), prefix);
    EXPECT_EQ(lock->path.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
    EXPECT_EQ(files, (std::set<std::string>{lock->path + "/a", lock->path + "/bin/lib.so"}));
    EXPECT_EQ(read_file(lock->path + "/bin/lib.so"), "2");
    EXPECT_TRUE(exists(lock->path + "/writeacc.dat"));

    // The text form works the same, and a package that fails twice gives
    // null without an exception.
    std::set<std::string> text_files;
    ASSERT_EQ(mkdir(dir("other").c_str(), 0755), 0);
    std::unique_ptr<mirn::lock_directory> plain(mirn::extract_lz_files_ex(dir("other"), package, &text_files));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, dir("other/plugin"));
    EXPECT_EQ(text_files.size(), 2u);
    std::set<std::string> none;
    EXPECT_EQ(mirn::extract_lz_files_ex(dir("bad"), package.substr(0, 30), &none), nullptr);
    EXPECT_EQ(mirn::extract_lz_files_ex(dir("bad"), std::string("short"), &none), nullptr);
    EXPECT_TRUE(none.empty());
}

// A package refused partway (an entry leaving the folder after two good
// ones) leaves none of its files, in either attempt's folder.
TEST_F(LzPackTest, ARefusedPackageLeavesNothingBehind)
{
    const std::string package =
        mirn_pack::lzma_alone(mirn_pack::minitar("pkg", {{"run.sh", "#!/bin/sh\n"}, {"lib/a.so", "a"}, {"../x", "planted"}}));
    ASSERT_EQ(mkdir(dir("target").c_str(), 0755), 0);
    std::set<std::string> files;
    EXPECT_EQ(mirn::extract_lz_files_ex(dir("target"), package, &files), nullptr);
    EXPECT_TRUE(files.empty());
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir("target")))
        left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(exists(dir("x")));
    EXPECT_FALSE(exists(dir("target/x")));
}

// With the bounded directory lock and every sibling it tries held, the first
// attempt has no lock; it must not write into the unlocked folder.
TEST_F(LzPackTest, HeldFolderSendsTheSecondAttemptToASuffixedFolder)
{
    bool (*saved)() = mirn_rpt_flag_2018_03_26_limit_lock_directory_retries;
    mirn_rpt_flag_2018_03_26_limit_lock_directory_retries = [] { return true; };
    std::vector<std::unique_ptr<mirn::lock_directory>> holders;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(std::make_unique<mirn::lock_directory>(dir("plugin")));
        ASSERT_TRUE(holders.back()->lock && holders.back()->lock->locked()) << i;
    }
    // The name the bounded lock ends on exists but is nobody's to write.
    ASSERT_EQ(mkdir(dir("plugin_5").c_str(), 0755), 0);
    std::set<std::string> files;
    std::unique_ptr<mirn::lock_directory> lock(
        mirn::extract_lz_files_ex(dir(), mirn_pack::lzma_alone(mirn_pack::minitar("plugin", {{"a", "1"}})), &files));
    mirn_rpt_flag_2018_03_26_limit_lock_directory_retries = saved;
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path.size(), dir("plugin_").size() + 8) << lock->path;
    EXPECT_EQ(files, std::set<std::string>{lock->path + "/a"});
    EXPECT_FALSE(exists(dir("plugin_5/a")));
    for (const auto &h : holders)
        EXPECT_FALSE(exists(h->path + "/a")) << h->path;
}

// Damaged packages and archives end in an exception or a clean result,
// and nothing is ever written outside the target.
TEST_F(LzPackTest, DamagedInputNeverEscapesTheTarget)
{
    std::string archive = mirn_pack::minitar("r", {{"a/b", "123"}, {"c", std::string(300, 'x')}, {"d/e/f", "z"}});
    std::string package = mirn_pack::lzma_alone(archive);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string damaged = round % 2 ? archive : package;
        int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i)
            damaged[rng() % damaged.size()] = static_cast<char>(rng());
        std::string target = dir("t" + std::to_string(round));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        std::set<std::string> files;
        try {
            if (round % 2)
                mirn::extract_tar_files(target, netbuf::from_string(damaged), &files, nullptr, "");
            else
                mirn::extract_lz_files(target, netbuf::from_string(damaged), &files, nullptr, "");
        } catch (const mirn::exception &) {
        }
        for (const std::string &f : files)
            EXPECT_EQ(f.rfind(target + "/", 0), 0u) << f;
    }
    // Only the per-round folders exist beside each other.
    FILE *ls = popen(("ls -A '" + dir() + "' | grep -v '^t[0-9]*$' | wc -l").c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char count[16] = {};
    ASSERT_NE(fgets(count, sizeof count, ls), nullptr);
    pclose(ls);
    EXPECT_EQ(std::string(count), "0\n");
}

} // namespace
