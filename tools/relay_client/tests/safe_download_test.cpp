// The download file: plain names only, a private temporary file, never a
// byte past the announced size, renamed only when whole, nothing left
// behind otherwise.
#include "../safe_download.h"

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using relay_client::safe_download;
namespace fs = std::filesystem;

// Each test gets its own new directory, drives safe_download in it, and then judges the result by
// what the directory holds. The checks come after an inner scope closes, so the destructor's work
// is part of what they see.
class SafeDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("safe-download");
        // A fatal failure here skips the test body; with an empty dir, a path such as dir +
        // "/keep" would land in the filesystem root.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { mirn_test::remove_temp_dir(dir); }
    // Names starting with a dot are listed too, so a leftover temporary file shows up.
    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        return out;
    }
    // A file that can't be opened reads as an empty string.
    std::string read(const std::string &name)
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
};

TEST_F(SafeDownload, OnlyPlainNamesAreAccepted)
{
    // "..a" passes because only the exact names "." and ".." are refused. The nul case gives its
    // length, 5, since without it the string would end at "nul", a valid name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plugin-1.2_x86.zip", true}, {"a", true}, {"..a", true},
        {"", false}, {".", false}, {"..", false}, {"../up", false}, {"a/b", false}, {"/etc/passwd", false},
        {"sp ace", false}, {"new\nline", false}, {std::string("nul\0x", 5), false}, {"ü", false}};
    for (const auto &[name, ok] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(safe_download::valid_name(name), ok);
        if (!ok) {
            EXPECT_THROW(safe_download(dir, name, 1), std::runtime_error);
        }
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(SafeDownload, WholeFileIsRenamedWithModeFromCreation)
{
    {
        safe_download d(dir, "file.bin", 6);
        const std::vector<std::string> during = entries();
        ASSERT_EQ(during.size(), 1u);
        // rfind from position 0 is a prefix test; the rest of the temporary name is left open.
        EXPECT_EQ(during[0].rfind(".file.bin.", 0), 0u);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/" + during[0]).c_str(), &st), 0);
        // Checked before the first write, so the mode can't come from a later step.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        d.write("abc", 3);
        d.write("def", 3);
        d.commit();
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(read("file.bin"), "abcdef");
}

// Every way a download ends early leaves the folder as it was.
TEST_F(SafeDownload, NothingIsLeftBehindWithoutAWholeFile)
{
    const std::vector<std::string> cases = {"overrun", "early commit", "discard", "destroyed"};
    // "destroyed" matches no branch: the destructor alone must clean up.
    for (const std::string &how : cases) {
        SCOPED_TRACE(how);
        {
            safe_download d(dir, "f", 4);
            d.write("ab", 2);
            if (how == "overrun") {
                // 2 + 3 = 5 bytes exceeds the announced 4; the refused block must not be counted
                // even in part.
                EXPECT_THROW(d.write("cde", 3), std::runtime_error);
                EXPECT_EQ(d.written(), 2u);
            } else if (how == "early commit") {
                EXPECT_THROW(d.commit(), std::runtime_error);
            } else if (how == "discard") {
                d.discard();
                // A third byte would still fit in 4, so the throw comes from the discard, not the
                // size.
                EXPECT_THROW(d.write("c", 1), std::runtime_error);
            }
        }
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(SafeDownload, AnExistingFileIsNeverReplaced)
{
    std::ofstream(dir + "/keep") << "mine";
    {
        safe_download d(dir, "keep", 3);
        d.write("new", 3);
        // All 3 announced bytes are written, so only the existing name can make this fail.
        EXPECT_THROW(d.commit(), std::runtime_error);
    }
    EXPECT_EQ(read("keep"), "mine");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep"});
}

TEST_F(SafeDownload, ALinkedFolderIsRefused)
{
    fs::create_directory(dir + "/real");
    fs::create_directory_symlink(dir + "/real", dir + "/link");
    // The link points to a real directory, so the refusal is about the link itself.
    EXPECT_THROW(safe_download(dir + "/link", "f", 1), std::runtime_error);
    EXPECT_THROW(safe_download(dir + "/missing", "f", 1), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir + "/real"));
}

} // namespace
