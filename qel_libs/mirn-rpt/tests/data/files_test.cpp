#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/mmap.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

using namespace mirn;

namespace {

class FilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = mirn_test::make_temp_dir("files-test");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override
    {
        ASSERT_TRUE(mirn_test::remove_temp_dir(m_dir));
    }
    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

using mirn_test::what_of;

TEST_F(FilesTest, OpenModesAndErrorText)
{
    EXPECT_NE(what_of([&] { xfile f(path("x"), 5, true); }).find("function=invalid_mode file=" + path("x")), std::string::npos);
    xfile quiet(path("x"), 5, false);
    EXPECT_FALSE(quiet);

    EXPECT_EQ(what_of([&] { xfile f(path("missing"), xfile::read_write, true); }),
              "2 (No such file or directory) function=fopen file=" + path("missing"));
    EXPECT_FALSE(file_exists(path("missing")));
    {
        xfile f(path("created"), xfile::read_write_create, true);
        EXPECT_TRUE(f);
        f.write(std::string("abc"));
    }
    std::string got;
    get_file(got, path("created"));
    EXPECT_EQ(got, "abc");
}

TEST_F(FilesTest, WholeFilesAndLines)
{
    netbuf big;
    std::string model;
    for (int i = 0; i < 70000; ++i)
        model += char('a' + i % 26);
    big.append(model);
    put_file(path("big"), big);
    netbuf back;
    get_file(back, path("big"), 1000);
    EXPECT_EQ(back.to_string(), model);

    put_file(path("lines"), std::string("a\r\nb"));
    xfile f(path("lines"), xfile::read_binary, true);
    std::string line;
    ASSERT_TRUE(f.getline(line));
    EXPECT_EQ(line, "a");
    ASSERT_TRUE(f.getline(line));
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(f.getline(line));

    put_file(path("cr"), std::string("x\r"));
    xfile g(path("cr"), xfile::read_binary, true);
    ASSERT_TRUE(g.getline(line));
    EXPECT_EQ(line, "x\r");
}

TEST_F(FilesTest, RootWritesNeverFollowALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    put_file(path("target"), std::string("untouched"));
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_NE(what_of([&] { put_file(path("link"), std::string("planted")); }).find("function=fopen"),
              std::string::npos);
    std::string got;
    get_file(got, path("link")); // reading through a link is fine
    EXPECT_EQ(got, "untouched");
}

TEST(PathsTest, DirnameAndBasename)
{
    const std::pair<const char *, const char *> dirs[] = {
        {"/a/b", "/a"}, {"/a", "/"}, {"/a/b/", "/a/b"}, {"file", "."},
        {"C:\\dir\\file", "C:\\dir"}, {"C:\\file", "C:\\"}, {"dir\\sub/file", "dir"},
    };
    for (const auto &[in, out] : dirs)
        EXPECT_EQ(mirn::dirname(in), out) << in;
    EXPECT_EQ(mirn::basename("/a/b"), "b");
    EXPECT_EQ(mirn::basename("/a/b/"), "");
    EXPECT_EQ(mirn::basename("a\\b"), "b");
}

TEST_F(FilesTest, ExpandResolvesTheExistingPart)
{
    char resolved[4096];
    ASSERT_NE(realpath(m_dir.c_str(), resolved), nullptr);
    EXPECT_EQ(expand_filename(path("missing/file")), std::string(resolved) + "/missing/file");
    ASSERT_EQ(symlink(m_dir.c_str(), path("link").c_str()), 0);
    EXPECT_EQ(expand_filename(path("link/./x")), std::string(resolved) + "/x");
    EXPECT_EQ(get_exe_path().substr(get_exe_path().rfind('/') + 1), "mirn-data-tests");
    // Linked into the program, the code's own file is the program.
    EXPECT_EQ(get_this_dll_path(), get_exe_path());
}

TEST_F(FilesTest, DirectoriesAndTrees)
{
    std::vector<std::string> created;
    create_directory_tree(path("a/b/c"), m_dir.size(), &created);
    EXPECT_EQ(created, (std::vector<std::string>{path("a"), path("a/b"), path("a/b/c")}));
    created.clear();
    create_directory_tree(path("a/b/c"), 0, &created);
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(is_directory(path("a/b")));
    EXPECT_THROW(is_file(path("nothing")), mirn::exception);
    create_directory(path("a")); // an existing one is accepted

    put_file(path("a/b/f1"), std::string("1"));
    put_file(path("a/f2"), std::string("2"));
    std::set<std::string> names;
    read_dir rd(path("a"));
    for (std::string n = rd.next(); !n.empty(); n = rd.next())
        names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"b", "f2"}));
    find_files_os ff(path("a/*"));
    std::vector<std::string> found;
    while (const auto *e = ff.fetch_all())
        found.push_back(e->path);
    EXPECT_EQ(found, (std::vector<std::string>{path("a/b"), path("a/f2")}));
    find_files_os none(path("zzz*"));
    EXPECT_EQ(none.fetch_path(), nullptr);

    ASSERT_EQ(symlink(path("a").c_str(), path("link").c_str()), 0);
    delete_recursive(path("link"));
    EXPECT_TRUE(is_directory(path("a/b")));
    delete_recursive(path("a"));
    EXPECT_FALSE(file_exists(path("a")));
    EXPECT_EQ(what_of([&] { delete_recursive(path("a")); }), ":Error in 'delete_recursive'");
    EXPECT_NE(what_of([&] { remove_directory(path("a")); }).find("Error from 'rmdir' (called in 'remove_directory'): [" + path("a") + "] 2, "), std::string::npos);
}

TEST_F(FilesTest, MoveNeverReplaces)
{
    put_file(path("from"), std::string("from"));
    put_file(path("to"), std::string("to"));
    EXPECT_EQ(what_of([&] { move_file(path("from"), path("to")); }), ":Error in 'move_file'");
    std::string a, b;
    get_file(a, path("from"));
    get_file(b, path("to"));
    EXPECT_EQ(a + b, "fromto");
    move_file(path("from"), path("new"));
    EXPECT_FALSE(file_exists(path("from")));
    EXPECT_TRUE(file_exists(path("new")));
}

TEST(WellKnownTest, HomeAndTemp)
{
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    const char *tmp = getenv("TMPDIR");
    std::string saved_tmp = tmp ? tmp : "";
    unsetenv("HOME");
    setenv("TMPDIR", "/some/tmp/", 1);
    EXPECT_EQ(user_dir(), "/some/tmp/");
    EXPECT_EQ(get_temp_path(), "/some/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(what_of([] { user_dir(); }), ":Error in '_get_home_dir'");
    EXPECT_EQ(get_temp_path(), "/tmp");
    setenv("HOME", "/h", 1);
    EXPECT_EQ(desktop_dir(), "/h/Desktop");
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
    if (!saved_tmp.empty())
        setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST_F(FilesTest, MappedFileKeepsItsLength)
{
    _mmap *m = mmap_open(path("mapped").c_str(), O_WRONLY | O_CREAT, 10);
    ASSERT_EQ(m->length, 10);
    std::memcpy(m->data, "0123456789", 10);
    mmap_close(m);
    std::string got;
    get_file(got, path("mapped"));
    EXPECT_EQ(got, "0123456789");
    _mmap *r = mmap_open(path("mapped").c_str(), O_RDONLY, -1);
    EXPECT_EQ(std::string(static_cast<char *>(r->data), 10), "0123456789");
    mmap_close(r);
    EXPECT_EQ(what_of([&] { mmap_open(path("none").c_str(), O_RDONLY, -1); }), ":Error in '_mmap_open'");
}

} // namespace
