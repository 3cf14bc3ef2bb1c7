#include "app_root.h"

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/config_store.h>

#include "platform/keychain/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

using SecureValue = app_test::root_test;
const xstd::StorageLocation sys = xstd::system;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SecureValue, SettingTwiceUpdatesOneOwnerOnlyItem)
{
    ASSERT_TRUE(xstd::set_secure_value(sys, "Grid\\a\\password", "first"));
    ASSERT_TRUE(xstd::set_secure_value(sys, "Grid\\a\\password", "second"));
    EXPECT_EQ(xstd::get_secure_value(sys, "Grid\\a\\password"), "second");
    EXPECT_TRUE(xstd::exists_secure_value(sys, "Grid\\a\\password"));
    const std::string folder = platform::keychain::user_folder();
    EXPECT_EQ(count_entries(folder), 1);
    EXPECT_EQ(mode_of(folder), 0700u);
    DIR *d = ::opendir(folder.c_str());
    ASSERT_NE(d, nullptr);
    std::string item;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            item = folder + "/" + e->d_name;
    ::closedir(d);
    EXPECT_EQ(mode_of(item), 0600u);
    EXPECT_EQ(mirn_test::read_file(item), "second");
}

TEST_F(SecureValue, EmptyValueDeletesAndMissingReadsEmpty)
{
    ASSERT_TRUE(xstd::set_secure_value(sys, "k", "v"));
    EXPECT_TRUE(xstd::set_secure_value(sys, "k", ""));
    EXPECT_EQ(xstd::get_secure_value(sys, "k"), "");
    EXPECT_FALSE(xstd::exists_secure_value(sys, "k"));
    EXPECT_FALSE(xstd::delete_secure_value(sys, "k"));
    EXPECT_EQ(count_entries(platform::keychain::user_folder()), 0);
}

TEST_F(SecureValue, ServicesKeepSeparateValuesAndTevrinIsTheDefault)
{
    ASSERT_TRUE(xstd::set_secure_value(sys, "k", "one", "Other"));
    ASSERT_TRUE(xstd::set_secure_value(sys, "k", "two"));
    EXPECT_EQ(xstd::get_secure_value(sys, "k", "Other"), "one");
    EXPECT_EQ(xstd::get_secure_value(sys, "k"), "two");
    EXPECT_EQ(xstd::get_secure_value(sys, "k", "Tevrin"), "two");
    EXPECT_TRUE(xstd::delete_secure_value(sys, "k", "Other"));
    EXPECT_EQ(xstd::get_secure_value(sys, "k", "Other"), "");
    EXPECT_EQ(xstd::get_secure_value(sys, "k"), "two");
}

TEST_F(SecureValue, EmptyItemCountsAsAbsentAndStays)
{
    ASSERT_EQ(platform::keychain::store("Tevrin", "k", ""), platform::keychain::ok);
    EXPECT_FALSE(xstd::exists_secure_value(sys, "k"));
    EXPECT_EQ(xstd::get_secure_value(sys, "k"), "");
    EXPECT_FALSE(xstd::delete_secure_value(sys, "k"));
    EXPECT_EQ(count_entries(platform::keychain::user_folder()), 1);
}

TEST_F(SecureValue, EmptyKeyThrowsNamedAfterTheOperation)
{
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"get_secure_value", [] { xstd::get_secure_value(sys, ""); }},
        {"set_secure_value", [] { xstd::set_secure_value(sys, "", "v"); }},
        {"delete_secure_value", [] { xstd::delete_secure_value(sys, ""); }},
        {"exists_secure_value", [] { xstd::exists_secure_value(sys, ""); }},
    };
    for (const auto &c : calls)
        EXPECT_EQ(mirn_test::what_of(c.second), std::string(":Error in '") + c.first + "'");
}

TEST_F(SecureValue, LinksAreNeverFollowedAndValuesNeverLogged)
{
    const std::string log = root + "/var/log/secure.log";
    mirn::errlog::set_log_file(log);
    ASSERT_TRUE(xstd::set_secure_value(sys, "k", "v"));
    const std::string folder = platform::keychain::user_folder();
    DIR *d = ::opendir(folder.c_str());
    std::string item;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            item = folder + "/" + e->d_name;
    ::closedir(d);
    // The item is swapped for a link to a file someone else chose.
    const std::string target = root + "/tmp/elsewhere";
    app_test::write_file(target, "planted");
    ASSERT_EQ(::unlink(item.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), item.c_str()), 0);
    EXPECT_EQ(xstd::get_secure_value(sys, "k"), "");
    EXPECT_FALSE(xstd::set_secure_value(sys, "k", "hunter2"));
    EXPECT_FALSE(xstd::delete_secure_value(sys, "k"));
    EXPECT_EQ(mirn_test::read_file(target), "planted");
    // The user's folder swapped for a link finds nothing either.
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
    ASSERT_EQ(::symlink((folder + ".old").c_str(), folder.c_str()), 0);
    EXPECT_FALSE(xstd::set_secure_value(sys, "k2", "hunter2"));
    EXPECT_EQ(xstd::get_secure_value(sys, "k2"), "");
    mirn::errlog::wait_for_flush();
    const std::string text = mirn_test::read_file(log);
    EXPECT_NE(text.find("keychain query for k failed with message:"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    mirn::errlog::set_log_file("/dev/null/none");
}

using ConfigKeys = app_test::root_test;

TEST_F(ConfigKeys, SubKeysAreListedDecodedWithoutValues)
{
    xstd::set_config_string_ex(sys, "Grid\\first grid\\host", "h", xstd::file);
    xstd::set_config_string_ex(sys, "Grid\\x?y\\host", "h", xstd::file);
    xstd::set_config_string_ex(sys, "Grid\\value", "v", xstd::file);
    std::vector<std::string> keys{"kept"};
    xstd::list_config_keys_ex(sys, "Grid", keys);
    std::sort(keys.begin() + 1, keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"kept", "first grid", "x?y"}));
    std::vector<std::string> none;
    xstd::list_config_keys_ex(sys, "Missing", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(ConfigKeys, RenameMovesTheKeyWithEverythingBelow)
{
    xstd::set_config_string_ex(sys, "Grid\\old\\host", "h", xstd::file);
    xstd::set_config_string_ex(sys, "Grid\\old\\sub\\port", "1", xstd::file);
    EXPECT_TRUE(xstd::rename_config_storage(sys, "Grid\\old", "Grid\\new name"));
    EXPECT_FALSE(xstd::exists_config_storage(sys, "Grid\\old"));
    EXPECT_EQ(xstd::get_config_string_ex(sys, "Grid\\new name\\host"), "h");
    EXPECT_EQ(xstd::get_config_string_ex(sys, "Grid\\new name\\sub\\port"), "1");
    EXPECT_FALSE(xstd::rename_config_storage(sys, "Grid\\gone", "Grid\\other"));
}

} // namespace
