#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// The store's names are used bare only inside this file's own namespace:
// xstd::system, user and file would clash with names of other files.
namespace config_store_tests {
using namespace xstd;

namespace {

using mirn_test::read_file;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConfigStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = mirn_test::make_temp_dir("config-store-test");
        ASSERT_FALSE(m_root.empty());
        ASSERT_EQ(::mkdir((m_root + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((m_root + "/home").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", m_root.c_str(), 1);
        setenv("HOME", (m_root + "/home").c_str(), 1);
        init_storage();
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(m_root);
    }
    std::string m_root;
};

TEST_F(ConfigStoreTest, KeysMapToEncodedPaths)
{
    struct {
        StorageLocation location;
        const char *key;
        const char *path; // below the system root
    } cases[] = {
        {user, "Group A\\item-1.cfg", "/home/.tevrin/Group+A/item%2d1%2ecfg"},
        {user, "AutoTransport/Last public IP/relay-1", "/home/.tevrin/AutoTransport/Last+public+IP/relay%2d1"},
        {user, "", "/home/.tevrin/_"},
        {user, "\\//\\", "/home/.tevrin/_"},
        {xstd::system, "Group A\\item-1.cfg", "/etc/tevrin/Group+A/item%2d1%2ecfg"},
        {xstd::system, "", "/etc/tevrin/_"},
        {xstd::system, "\\\\Grid\\\\conn//name\\", "/etc/tevrin/Grid/conn/name"},
        {xstd::system, "/Grid/conn/name/", "/etc/tevrin/Grid/conn/name"},
        {xstd::system, "a b.c", "/etc/tevrin/a+b%2ec"},
        {xstd::system, "caf\xc3\xa9~%+", "/etc/tevrin/caf%c3%a9%7e%25%2b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_config_dir_ex(c.location, c.key), m_root + c.path) << c.key;
}

TEST_F(ConfigStoreTest, UserRootFollowsHome)
{
    setenv("HOME", "/Users/demo/", 1);
    EXPECT_EQ(get_config_dir_ex(user), "/Users/demo/.tevrin/");
    setenv("HOME", "/Users/demo", 1);
    EXPECT_EQ(get_config_dir_ex(user, "Group A\\item-1.cfg"), "/Users/demo/.tevrin/Group+A/item%2d1%2ecfg");
    unsetenv("QEL_SYSTEM_ROOT");
    EXPECT_EQ(get_config_dir_ex(xstd::system, "Group A\\item-1.cfg"), "/etc/tevrin/Group+A/item%2d1%2ecfg");
}

// No fall-back to a shared folder that any local user could plant.
TEST_F(ConfigStoreTest, NoUserStoreWithoutHome)
{
    unsetenv("HOME");
    EXPECT_THROW(get_config_dir_ex(user), mirn::exception);
    EXPECT_THROW(set_config_string_ex(user, "k", "v", file), mirn::exception);
    StorageType type = memory;
    EXPECT_EQ(get_config_string_ex(user, "k", &type), "");
    EXPECT_EQ(type, file);
    EXPECT_FALSE(exists_config_storage(user, "k"));
    std::map<std::string, std::string> values;
    list_config_values_ex(user, "", values);
    EXPECT_TRUE(values.empty());
}

TEST_F(ConfigStoreTest, FileValuesRoundTripByteExact)
{
    const std::string value("a\0b\r\nno line end", 17);
    set_config_string_ex(xstd::system, "Grid\\conn\\value", value, file);
    const std::string path = m_root + "/etc/tevrin/Grid/conn/value";
    EXPECT_EQ(read_file(path), value);
    EXPECT_EQ(mode_of(path), 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    StorageType type = memory;
    EXPECT_EQ(get_config_string_ex(xstd::system, "Grid/conn/value", &type), value);
    EXPECT_EQ(type, file);

    set_config_string_ex(user, "u", "secret-ish", file);
    EXPECT_EQ(mode_of(m_root + "/home/.tevrin/u"), 0600u);
    set_config_secret_ex(xstd::system, "Grid\\conn\\password", "verifier");
    EXPECT_EQ(mode_of(m_root + "/etc/tevrin/Grid/conn/password"), 0600u);
    EXPECT_EQ(get_config_string_ex(xstd::system, "Grid\\conn\\password"), "verifier");

    // An empty value is no file; the group folder stays.
    set_config_string_ex(xstd::system, "Grid\\conn\\value", "", file);
    EXPECT_FALSE(exists_config_storage(xstd::system, "Grid\\conn\\value"));
    EXPECT_TRUE(exists_config_storage(xstd::system, "Grid\\conn"));
    EXPECT_EQ(get_config_string_ex(xstd::system, "Grid\\conn\\value", &type), "");
    EXPECT_EQ(type, file);
}

TEST_F(ConfigStoreTest, MemoryOverlayShadowsFile)
{
    StorageType type;
    set_config_string_ex(xstd::system, "k", "on disk", file);
    set_config_string_ex(xstd::system, "k", "in memory", memory);
    EXPECT_EQ(get_config_string_ex(xstd::system, "k", &type), "in memory");
    EXPECT_EQ(type, memory);
    EXPECT_EQ(read_file(m_root + "/etc/tevrin/k"), "on disk");
    EXPECT_EQ(get_config_string_ex(user, "k"), ""); // locations stay apart

    set_config_string_ex(xstd::system, "k", "", memory);
    EXPECT_EQ(get_config_string_ex(xstd::system, "k", &type), "on disk");
    EXPECT_EQ(type, file);

    set_config_string_ex(xstd::system, "k", "in memory", memory);
    delete_config_storage(xstd::system, "k");
    EXPECT_EQ(get_config_string_ex(xstd::system, "k"), "in memory");
    EXPECT_FALSE(exists_config_storage(xstd::system, "k"));
    // A file set replaces the overlay entry.
    set_config_string_ex(xstd::system, "k", "new", file);
    EXPECT_EQ(get_config_string_ex(xstd::system, "k", &type), "new");
    EXPECT_EQ(type, file);
}

TEST_F(ConfigStoreTest, CountsAreWholeDecimalNumbersElseTheFallback)
{
    struct row {
        const char *text;
        uint64_t value;
    };
    const row rows[] = {
        {"65536", 65536},
        {"1048576\n", 1048576},
        {" 7 ", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 99},
        {"", 99},
        {"0", 99},
        {"-1", 99},
        {"+5", 99},
        {"12k", 99},
        {"1 2", 99},
        {"lots", 99},
    };
    for (const row &r : rows) {
        set_config_string_ex(xstd::system, "limits/count", r.text, file);
        EXPECT_EQ(get_config_count_ex(xstd::system, "limits/count", 99), r.value) << '"' << r.text << '"';
    }
    // The overlay is read first, as for every value.
    set_config_string_ex(xstd::system, "limits/count", "5", file);
    set_config_string_ex(xstd::system, "limits/count", "6", memory);
    EXPECT_EQ(get_config_count_ex(xstd::system, "limits/count", 99), 6u);
    set_config_string_ex(xstd::system, "limits/count", "", memory);
}

TEST_F(ConfigStoreTest, ListDecodesNamesAndSkipsGroups)
{
    set_config_string_ex(user, "G\\a b.c", "1", file);
    set_config_string_ex(user, "G\\caf\xc3\xa9", "2", file);
    set_config_string_ex(user, "G\\sub\\deep", "3", file);
    std::map<std::string, std::string> values{{"a b.c", "old"}, {"kept", "x"}};
    list_config_values_ex(user, "G", values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"a b.c", "1"}, {"caf\xc3\xa9", "2"}, {"kept", "x"}}));
    EXPECT_EQ(read_file(m_root + "/home/.tevrin/G/a+b%2ec"), "1");
    delete_config_storage(user, "G");
    EXPECT_FALSE(exists_config_storage(user, "G"));
}

TEST_F(ConfigStoreTest, ValueFileInTheWayBecomesFolder)
{
    set_config_string_ex(xstd::system, "a", "was a value", file);
    set_config_string_ex(xstd::system, "a\\b", "v", file);
    EXPECT_EQ(get_config_string_ex(xstd::system, "a\\b"), "v");
    EXPECT_EQ(get_config_string_ex(xstd::system, "a"), "");
}

TEST_F(ConfigStoreTest, FailedSystemWriteIsReportedAndKeptInMemory)
{
    // The store's parent folder is missing, so nothing can be written.
    ASSERT_EQ(::rmdir((m_root + "/etc").c_str()), 0);
    try {
        set_config_string_ex(xstd::system, "k", "v", file);
        FAIL() << "no report";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("set_config_string_ex"), std::string::npos) << e.description();
    }
    StorageType type;
    EXPECT_EQ(get_config_string_ex(xstd::system, "k", &type), "v");
    EXPECT_EQ(type, memory);
    EXPECT_FALSE(exists_config_storage(xstd::system, "k"));
    std::map<std::string, std::string> values;
    list_config_values_ex(xstd::system, "", values);
    EXPECT_TRUE(values.empty());
}

// A planted link at the value's path is replaced, never written through.
TEST_F(ConfigStoreTest, WriteReplacesLinkInsteadOfFollowingIt)
{
    const std::string target = m_root + "/target";
    std::ofstream(target) << "untouched";
    set_config_string_ex(xstd::system, "k", "x", file);
    const std::string path = m_root + "/etc/tevrin/k";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    set_config_string_ex(xstd::system, "k", "new", file);
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(read_file(path), "new");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

} // namespace

namespace {

TEST_F(ConfigStoreTest, ListsRoundTripThroughTheirTextForm)
{
    const std::vector<std::vector<std::string>> lists = {
        {},
        {""},
        {"/Library/Desktop Pictures/Solid Colors/Solid Gray Dark.png", "/Users/a/b.jpg"},
        {"quote \" backslash \\ comma , brace }", "line\nbreak\ttab\r", std::string("nul\0bell\x07", 9),
         "caf\xc3\xa9 \x7f"},
    };
    for (const auto &list : lists) {
        set_config_list(user, "/qellight/desktop/optimize/backgrounds", list, file);
        std::vector<std::string> back = {"stale"};
        EXPECT_EQ(get_config_list(user, "/qellight/desktop/optimize/backgrounds", back), int(list.size()));
        EXPECT_EQ(back, list);
    }
    EXPECT_EQ(format_config_list({"a\"b", "\x01\xff"}), "{\"a\\\"b\",\"\\001\\377\"}");
}

TEST_F(ConfigStoreTest, ListParsingAcceptsCEscapesAndRejectsBrokenText)
{
    std::vector<std::string> out;
    EXPECT_TRUE(parse_config_list(" { \"a\\x41\\101\" , \"\\'\" } ", out));
    EXPECT_EQ(out, (std::vector<std::string>{"aAA", "'"}));
    for (const char *bad : {"", "{", "\"a\"", "{\"a\"", "{\"a\",}", "{\"a\" \"b\"}", "{\"a\\\"}", "{} x", "{\"\\400\"}",
                            "{\"\\x\"}"}) {
        out = {"stale"};
        EXPECT_FALSE(parse_config_list(bad, out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
    // Missing and unparsable stored values read as empty lists.
    out = {"stale"};
    EXPECT_EQ(get_config_list(user, "/no/such/list", out), 0);
    EXPECT_TRUE(out.empty());
    set_config_string_ex(user, "/broken/list", "{\"unterminated", file);
    EXPECT_EQ(get_config_list(user, "/broken/list", out), 0);
    EXPECT_TRUE(out.empty());
}

} // namespace

} // namespace config_store_tests
