#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Declared here as a module of the program would; the product table has it,
// so it is on although declared off.
flag::item range_matcher("2017-10-18 enable range ip matcher", false);

TEST(FlagKeyTest, KeysFromDescriptions)
{
    struct {
        const char *description;
        const char *key;
    } cases[] = {
        {"2017-03-16 automatic key upgrade", "2017_03_16_automatic_key_upgrade"},
        {"2017-03-16 Automatic key upgrade!", "2017_03_16_automatic_key_upgrade"},
        {"2017-06-02 add _secure ending to storage file", "2017_06_02_add_secure_ending_to_storage_file"},
        {"2018-07-12 add Host header to CONNECT", "2018_07_12_add_host_header_to_connect"},
        {"--- leading", "leading"},
        {"trailing   ", "trailing"},
        {"a\xc3\xa9 b", "a_b"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flag::impl::desc_to_key(c.description), c.key) << c.description;
}

TEST(FlagTablesTest, TablesHaveEveryRow)
{
    std::vector<std::pair<std::string, std::string>> product;
    qel_jox::jox_flags(&product, [](void *c, const char *version, const char *description) {
        static_cast<decltype(product) *>(c)->emplace_back(version, description);
    });
    std::vector<std::string> code;
    qel_jox::jox_flags_cpp(&code, [](void *c, const char *description) {
        static_cast<std::vector<std::string> *>(c)->push_back(description);
    });
    // The port forwarding plug-in's seven behaviour flags are on in this
    // product, so they sit in the product's list rather than among the
    // compiled-code flags that start off.
    ASSERT_EQ(product.size(), 93u);
    EXPECT_EQ(product.front(), (std::pair<std::string, std::string>("4.4.0", "2017-05-18 web file upload")));
    EXPECT_EQ(product.back(),
              (std::pair<std::string, std::string>("4.4.1823", "2019-01-11 disable rattach on jox sessions")));
    ASSERT_EQ(code.size(), 36u);
    EXPECT_EQ(code.front(), "2017-08-17 enable kvsc_daemon for streaming");
    EXPECT_EQ(code.back(), "2018-12-06 delay sending network interfaces");
}

class FlagRegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = mirn_test::make_temp_dir("flag-test");
        ASSERT_FALSE(m_root.empty());
        ASSERT_EQ(::mkdir((m_root + "/etc").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", m_root.c_str(), 1);
        setenv("HOME", m_root.c_str(), 1);
        xstd::init_storage();
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(m_root);
    }
    // Registries and their stores live as long as the process, as the
    // library's own do: kept here so that nothing counts as lost.
    template <class T>
    static T *kept(T *p)
    {
        static auto *all = new std::vector<void *>; // never destroyed: still held at exit
        all->push_back(p);
        return p;
    }
    void store(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\flags/" + key, value, xstd::file);
    }
    std::string stored(const std::string &key)
    {
        return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\flags/" + key);
    }
    std::string m_root;
};

TEST_F(FlagRegistryTest, OnlyTrueTurnsAnOverrideOn)
{
    struct {
        const char *value;
        int state;
    } cases[] = {{"true", 1}, {"TRUE", -1}, {"1", -1}, {"true\n", -1}, {"false", -1}, {"", 0}};
    int n = 0;
    for (const auto &c : cases)
        store("k" + std::to_string(n++), c.value);
    flag::item_storage_api *storage = kept(flag::create_reg("Qel Ondurix\\flags", true));
    n = 0;
    for (const auto &c : cases)
        EXPECT_EQ(storage->load(("k" + std::to_string(n++)).c_str()), c.state) << c.value;
    EXPECT_EQ(storage->load("missing"), 0);
}

TEST_F(FlagRegistryTest, RegistrationSetAndStore)
{
    store("2018_01_01_stored_off", "yes");
    flag::init_item_api *r = kept(flag::create_api(flag::create_reg("Qel Ondurix\\flags", true)));
    EXPECT_EQ(r->find("2018-01-01 x"), nullptr);

    flag::item_api *a = r->register_item("2018-01-01 plain", false);
    EXPECT_EQ(a->fixed_value(), 2);
    EXPECT_FALSE(a->enabled());
    EXPECT_TRUE(a->is_default());
    // The first registration fixes the default; code registrations count.
    EXPECT_EQ(r->register_item("2018-01-01 Plain!", true), a);
    EXPECT_FALSE(a->default_value());
    EXPECT_EQ(a->code_registrations(), 2);
    EXPECT_EQ(r->register_version(false, "4.4.0", "2018-01-01 plain", true), a);
    EXPECT_STREQ(a->version(), "4.4.0");
    EXPECT_EQ(r->register_script(false, "2018-01-01 plain", true), a);
    EXPECT_TRUE(a->in_script());

    EXPECT_FALSE(r->register_item("2018-01-01 stored off", true)->enabled());

    // Setting the default value without reset still stores it.
    a->set(false, false);
    EXPECT_FALSE(a->is_default());
    EXPECT_EQ(stored("2018_01_01_plain"), "false");
    a->set(false, true);
    EXPECT_TRUE(a->enabled());
    EXPECT_EQ(stored("2018_01_01_plain"), "true");
    a->set(true, true);
    EXPECT_TRUE(a->is_default());
    EXPECT_FALSE(a->enabled());
    EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Qel Ondurix\\flags/2018_01_01_plain"));
}

TEST_F(FlagRegistryTest, ProcessRegistryAppliesTablesAndOverrides)
{
    store("2018_03_26_limit_lock_directory_retries", "true");
    store("2017_03_16_automatic_key_upgrade", "false");
    flag::init_item_api *r = mirn_flag_init_system();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mirn_flag_init_system(), r);
    EXPECT_TRUE(range_matcher.enabled());
    EXPECT_TRUE(mirn_rpt_flag_2017_10_18_enable_range_ip_matcher());
    EXPECT_TRUE(mirn_rpt_flag_2018_03_26_limit_lock_directory_retries());
    EXPECT_FALSE(mirn_rpt_flag_2017_03_16_automatic_key_upgrade());
    EXPECT_FALSE(mirn_rpt_flag_2018_03_26_check_tar_setup_folder_exists());
    EXPECT_TRUE(mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT());
    flag::item_api *code = r->find("2018-12-06 delay sending network interfaces");
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->enabled());
    EXPECT_EQ(code->version(), nullptr);
    EXPECT_EQ(code->code_registrations(), 1);
    // An item declared after the registry exists binds on its first test.
    static flag::item late("2019-01-11 disable rattach on jox sessions", false);
    EXPECT_TRUE(late.enabled());
}

// Items that nothing bound at start-up bind on their first test, on
// whichever threads test them first: all see the same state, and the binding
// itself is no data race (which the thread build reports).
TEST_F(FlagRegistryTest, ItemsBindOnTheirFirstTestFromAnyThread)
{
    static flag::item on_by_table("2018-10-29 add support nostart all cmdline argument", false);
    static flag::item off_by_default("2026-12-18 a flag of this test only", false);
    constexpr int threads = 8;
    std::atomic<int> waiting{threads}, wrong{0};
    std::vector<std::thread> testers;
    for (int t = 0; t < threads; ++t)
        testers.emplace_back([&] {
            for (--waiting; waiting.load() > 0;) {
            }
            for (int i = 0; i < 200; ++i)
                if (!on_by_table.enabled() || off_by_default.enabled())
                    ++wrong;
        });
    for (std::thread &t : testers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FlagRegistryTest, DumpIsSortedByVersionThenDescription)
{
    const std::string log = m_root + "/flags.log";
    mirn::errlog::set_log_file(log);
    flag::init_item_api *r = kept(flag::create_api(flag::create_reg("Qel Ondurix\\flags", true)));
    r->register_version(true, "4.4.1", "2018-02-02 b", true);
    r->register_item("2018-02-02 z", false);
    r->register_item("2018-02-02 z", false);
    r->register_version(true, "4.4.0", "2018-02-02 c", true);
    r->register_version(true, "4.4.1", "2018-02-02 a", true);
    flag::dump_to_log(r);
    flag::dump_to_log(nullptr);
    mirn::errlog::wait_for_flush();
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[4.4.0 is_default: 1 enabled: 1 in_cpp: 0 in_script: 0] 2018-02-02 c"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[4.4.1 is_default: 1 enabled: 1 in_cpp: 0 in_script: 0] 2018-02-02 a"),
              std::string::npos);
    EXPECT_NE(lines[2].find("] 2018-02-02 b"), std::string::npos);
    EXPECT_NE(lines[3].find("[resolved is_default: 1 enabled: 0 in_cpp: 2 in_script: 0] 2018-02-02 z"),
              std::string::npos)
        << lines[3];
}

} // namespace
