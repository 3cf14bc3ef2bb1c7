#include <plugin/stream_entry.h>

#include "../../ipc2/tests/ipc2_test_support.h"

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

namespace {

using namespace ipc2_test;

TEST(StreamEntry, TargetIsTheArgumentAfterIpc)
{
    using v = std::vector<std::string>;
    const struct {
        v args;
        std::optional<std::string> target;
    } cases[] = {
        {{"kvsc_stream", "-ipc", "kvsc_proxy_12_0"}, "kvsc_proxy_12_0"},
        {{"kvsc_stream", "-x", "-ipc", "n", "-ipc", "m"}, "n"},
        {{"kvsc_stream"}, std::nullopt},
        {{"kvsc_stream", "-ipc"}, std::nullopt},
        {{"kvsc_stream", "-ipc", ""}, std::nullopt},
        {{"kvsc_stream", "ipc", "n"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto &k : cases)
        EXPECT_EQ(desktop::streamer_target(k.args), k.target);
}

TEST(StreamEntry, StandInWithoutTargetSaysSoAndReturns421)
{
    log_capture log;
    EXPECT_EQ(desktop::stand_in_streamer_main({"kvsc_stream", "-ipc"}), 421);
    EXPECT_EQ(log.count("proxy: no remote target specified"), 1);
}

TEST(StreamEntry, StandInServesUntilThePlugInClosesTheChannel)
{
    const std::string root = mirn_test::make_temp_dir("stream-entry");
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    mirn::refc_obj<recorder> plugin(new recorder);
    mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(plugin.raw()), "kvsc_proxy_1_0", true, true);
    auto run = std::async(std::launch::async,
                          [] { return desktop::stand_in_streamer_main({"kvsc_stream", "-ipc", "kvsc_proxy_1_0"}); });
    ASSERT_TRUE(plugin->wait([](recorder &x) { return x.connected == 1; }));
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    plugin->transports.front()->close();
    ASSERT_EQ(run.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    mirn_test::remove_temp_dir(root);
}

} // namespace
