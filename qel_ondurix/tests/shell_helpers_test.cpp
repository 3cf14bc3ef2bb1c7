// The computer's identity, the elevated run through the administrator's
// consent and the idle-sleep switch.
#include "shell_root.h"

#include <qel_ondurix/shell/jox_identity.h>
#include <qel_ondurix/shell/jox_power.h>
#include <qel_ondurix/shell/jox_sudo.h>

#include <platform/logind/testing/private_logind.h>
#include <platform/power/power_assertions.h>
#include <platform/security/authorization.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/xstd_text.h>
#include <mirn-rpt/net/util_sock.h>
#include <support/log_capture.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <thread>

namespace {

using ondurix_test::shell_root;

std::string hex_md5(const std::string &text)
{
    return xstd::hexcode(xstd::get_md5(text));
}

bool all_of_set(const std::string &text, const char *set)
{
    return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}

// The uid's four fields, or none when it is not of the uid's form.
std::vector<std::string> uid_fields(const std::string &uid)
{
    std::vector<std::string> f;
    ::get_tokens(&f, uid, '-');
    if (f.size() != 4 || f[0].size() != 32 || f[1].size() != 12 || !all_of_set(f[0], "0123456789abcdef") ||
        !all_of_set(f[1], "0123456789abcdef") || !all_of_set(f[2], "0123456789") || !all_of_set(f[3], "0123456789"))
        return {};
    return f;
}

using Identity = shell_root;

TEST_F(Identity, UidFieldsFromSerialOrMacListRandomPidAndTime)
{
    const struct {
        const char *dmi_serial;     // null: no such file
        const char *fixture_serial; // null: no such file
        std::string hashed;         // what field 1 and "product" digest
        bool mac_fallback;
    } cases[] = {
        {"C02XYZ\n", "fixture", "C02XYZ", false},
        {nullptr, " F1X7URE \n", "F1X7URE", false},
        {"  \n", "F2", "F2", false},
        {nullptr, nullptr, "", true},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(root + "/sys");
        std::filesystem::remove_all(root + "/etc/iokit");
        if (c.dmi_serial)
            write(root + "/sys/class/dmi/id/product_serial", c.dmi_serial);
        if (c.fixture_serial)
            write(root + "/etc/iokit/IOPlatformSerialNumber", c.fixture_serial);
        const int64_t before = xstd::get_ms_time();
        const std::string uid = jox_utils::generate_guid();
        const int64_t after = xstd::get_ms_time();
        const std::vector<std::string> m = uid_fields(uid);
        ASSERT_EQ(m.size(), 4u) << uid;
        const std::string first = c.mac_fallback ? hex_md5(::join_tokens("_", mirn::get_nifs_hw())) : hex_md5(c.hashed);
        EXPECT_EQ(m[0], first) << uid;
        EXPECT_EQ(m[2], std::to_string(::getpid()));
        EXPECT_GE(std::stoll(m[3]), before);
        EXPECT_LE(std::stoll(m[3]), after);

        std::map<std::string, std::string> info{{"kept", "yes"}};
        jox_utils::get_computer_info(info);
        EXPECT_EQ(info["product"], hex_md5(c.hashed)) << "no fallback for the product";
        EXPECT_EQ(info["kept"], "yes");
    }
}

TEST_F(Identity, UidsOfTheSameMillisecondDifferInTheirRandomField)
{
    std::set<std::string> random_fields;
    for (int i = 0; i < 20; ++i)
        random_fields.insert(jox_utils::generate_guid().substr(33, 12));
    EXPECT_EQ(random_fields.size(), 20u);
}

TEST_F(Identity, ComputerInfoNamesPlatformMacsAndDomainBackslashHost)
{
    std::map<std::string, std::string> info;
    jox_utils::get_computer_info(info);
    std::string host, domain;
    xstd::get_hostname(host, domain);
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(info["platform"], "mac");
    EXPECT_EQ(info["mac"], ::join_tokens("_", mirn::get_nifs_hw()));
    EXPECT_EQ(info["name"], domain + "\\" + host);
    std::vector<std::string> macs;
    ::get_tokens(&macs, info["mac"], '_');
    for (const std::string &mac : macs)
        EXPECT_TRUE(mac.size() == 17 && all_of_set(mac, "0123456789ABCDEF:")) << info["mac"];
}

TEST_F(Identity, GuiDirectoryIsTheTemporaryFolder)
{
    const std::string before = mirn::get_current_dir();
    jox_utils::change_gui_dir();
    EXPECT_EQ(std::filesystem::canonical(mirn::get_current_dir()), std::filesystem::canonical(root + "/tmp"));
    mirn::change_current_dir(before);
}

uid_t ordinary_user()
{
    return 4242;
}
uid_t super_user()
{
    return 0;
}

class Sudo : public shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        std::filesystem::copy_file(FAKE_SUDO, root + "/usr/bin/sudo");
        program = root + "/install/Qel Ondurix/QelOndurix";
        std::filesystem::copy_file(ARGV_RECORDER, program);
        jox_utils::sudo_forget_right();
        previous = platform::security::set_effective_uid_source(&ordinary_user);
        platform::security::set_sudo_program(root + "/usr/bin/sudo");
    }
    void TearDown() override
    {
        platform::security::set_sudo_program("");
        platform::security::set_effective_uid_source(previous);
        jox_utils::sudo_forget_right();
        shell_root::TearDown();
    }
    std::vector<std::string> sudo_calls() const
    {
        std::vector<std::string> lines;
        ::get_lines(read(root + "/fake/sudo.args"), lines);
        return lines;
    }
    // Waits for the started program's run record number `n` (1-based).
    std::string run(size_t n) const
    {
        std::vector<std::string> lines;
        net_test::eventually([&] {
            lines.clear();
            ::get_lines(read(root + "/fake/argv_recorder.runs"), lines);
            return lines.size() >= n;
        });
        return lines.size() >= n ? lines[n - 1] : std::string();
    }
    std::string program;
    platform::security::uid_source previous = nullptr;
};

std::string tail_of_run(const std::string &line)
{
    // Drops uid, cwd and pid.
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i)
        at = line.find('\t', at + 1);
    return at == std::string::npos ? std::string() : line.substr(at + 1);
}

TEST_F(Sudo, AnOrdinaryUserIsAskedOnceThenTheProgramRunsThroughSudo)
{
    jox_utils::sudo(program, {"sudo", "show"});
    EXPECT_EQ(tail_of_run(run(1)), "sudo\tshow");
    jox_utils::sudo(program, {"sudo", "quit"});
    EXPECT_EQ(tail_of_run(run(2)), "sudo\tquit");
    EXPECT_EQ(sudo_calls(), (std::vector<std::string>{"-v", "--\t" + program + "\tsudo\tshow",
                                                      "--\t" + program + "\tsudo\tquit"}));
}

TEST_F(Sudo, ARefusalThrowsAndTheNextCallAsksAgain)
{
    write(root + "/fake/sudo.refuse", "");
    mirn_test::log_capture log;
    EXPECT_THROW(jox_utils::sudo(program, {"sudo"}), mirn::exception);
    EXPECT_TRUE(log.has("copy failed"));
    std::filesystem::remove(root + "/fake/sudo.refuse");
    jox_utils::sudo(program, {"sudo"});
    EXPECT_EQ(tail_of_run(run(1)), "sudo");
    EXPECT_EQ(sudo_calls(), (std::vector<std::string>{"-v", "-v", "--\t" + program + "\tsudo"}));
}

TEST_F(Sudo, ASudoUnderTheSystemRootIsNeverRun)
{
    // The system's own sudo: the one the test put under the system root
    // stands where a caller's own would.
    platform::security::set_sudo_program("");
    try {
        jox_utils::sudo(program, {"sudo", "show"});
    } catch (const mirn::exception &) {
        // No system sudo, or it refused: either way not the caller's.
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/fake/sudo.args")) << read(root + "/fake/sudo.args");
}

TEST_F(Sudo, RootRunsTheProgramDirectly)
{
    platform::security::set_effective_uid_source(&super_user);
    jox_utils::sudo(program, {"sudo", "install"});
    EXPECT_EQ(tail_of_run(run(1)), "sudo\tinstall");
    EXPECT_TRUE(sudo_calls().empty());
}

TEST_F(Sudo, RelativeProgramsAndTooManyWordsAreRefusedUncut)
{
    const std::vector<std::string> nineteen(19, "w");
    std::vector<std::string> twenty = nineteen;
    twenty.push_back("extra");
    const struct {
        std::string program;
        std::vector<std::string> args;
        bool runs;
    } cases[] = {{"QelOndurix", {"sudo"}, false},
                 {"./QelOndurix", {"sudo"}, false},
                 {"", {"sudo"}, false},
                 {program, twenty, false},
                 {program, nineteen, true}};
    for (const auto &c : cases) {
        if (c.runs)
            EXPECT_NO_THROW(jox_utils::sudo(c.program, c.args)) << c.program;
        else
            EXPECT_THROW(jox_utils::sudo(c.program, c.args), mirn::exception) << c.program << " " << c.args.size();
    }
    const std::string started = run(1);
    EXPECT_EQ(std::count(started.begin(), started.end(), '\t'), 2 + 19);
    EXPECT_EQ(sudo_calls().size(), 2u) << "only the valid call asked and ran";
}

class Sleep : public shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        jox_utils::sleep_reset();
        base_calls = platform::power::recorded_assertion_calls().size();
    }
    void TearDown() override
    {
        jox_utils::sleep_reset();
        shell_root::TearDown();
    }
    std::vector<std::string> new_calls() const
    {
        const auto all = platform::power::recorded_assertion_calls();
        std::vector<std::string> calls(all.begin() + long(base_calls), all.end());
        // Ids count across the process; only their sameness matters here.
        for (std::string &c : calls)
            c = c.substr(0, c.find_last_not_of("0123456789") + 1) + (std::isdigit((unsigned char)c.back()) ? "#" : "");
        return calls;
    }
    size_t base_calls = 0;
};

TEST_F(Sleep, FalseFalseTrueMakesOneAssertionAndReleasesItOnce)
{
    const int held = platform::power::held_assertions();
    mirn_test::log_capture log;
    jox_utils::sleep_setmode(true); // allowed at start: nothing to do
    EXPECT_TRUE(new_calls().empty());
    EXPECT_FALSE(log.has("setting allow_sleep"));
    jox_utils::sleep_setmode(false);
    jox_utils::sleep_setmode(false);
    EXPECT_EQ(platform::power::held_assertions(), held + 1);
    jox_utils::sleep_setmode(true);
    EXPECT_EQ(platform::power::held_assertions(), held);
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"create NoIdleSleepAssertion 255 prevent sleep #", "release #"}));
    EXPECT_TRUE(log.has("setting allow_sleep=false"));
    EXPECT_TRUE(log.has("setting allow_sleep=true"));
}

TEST_F(Sleep, ARefusedAssertionIsLoggedAndNothingIsReleasedLater)
{
    write(root + "/fake/power_assertion.refuse", "");
    mirn_test::log_capture log;
    jox_utils::sleep_setmode(false);
    EXPECT_TRUE(log.has("mac_pwr_mgmt: setting false"));
    std::filesystem::remove(root + "/fake/power_assertion.refuse");
    jox_utils::sleep_setmode(false); // still recorded as preventing: no retry
    jox_utils::sleep_setmode(true);
    EXPECT_EQ(new_calls(), (std::vector<std::string>{"create NoIdleSleepAssertion 255 prevent sleep refused"}));
}

// The login manager may take as long as the bus's time-out to answer for
// the assertion; nothing that takes the library's global lock waits for it.
TEST_F(Sleep, AStalledLoginManagerHoldsNobodyOnTheGlobalLock)
{
    platform::logind::testing::private_logind logind(FAKE_LOGIND);
    if (!logind.start())
        GTEST_SKIP() << logind.error();
    const int held = platform::power::held_assertions();
    ASSERT_TRUE(logind.pause_logind(true));
    mirn_test::log_capture log;
    std::thread setter([] { jox_utils::sleep_setmode(false); });
    // Logged just before the call to the login manager.
    ASSERT_TRUE(log.wait("setting allow_sleep=false", 20000));
    const auto locked = std::make_shared<std::promise<void>>();
    std::future<void> got = locked->get_future();
    std::thread other([locked] {
        mirn::global_lock l;
        locked->set_value();
    });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    ASSERT_TRUE(logind.pause_logind(false));
    other.join();
    setter.join();
    EXPECT_TRUE(logind.wait_for("inhibit "));
    EXPECT_EQ(platform::power::held_assertions(), held + 1);
}

} // namespace
