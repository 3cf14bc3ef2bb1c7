#include <platform/process_info/process_info.h>

#include <gtest/gtest.h>

namespace {

TEST(ProcessInfo, CmdlineSplitsOnNulAndKeepsEmptyArguments)
{
    using v = std::vector<std::string>;
    const struct {
        std::string block;
        v args;
    } cases[] = {
        {"", {}},
        {std::string("/bin/kvsc_daemon\0", 17), {"/bin/kvsc_daemon"}},
        {std::string("prog\0--service\0", 15), {"prog", "--service"}},
        {std::string("prog\0-ipc\0\0", 11), {"prog", "-ipc", ""}},
        {std::string("prog\0x", 6), {"prog", "x"}},
    };
    for (const auto &k : cases)
        EXPECT_EQ(platform::split_cmdline(k.block), k.args);
}

TEST(ProcessInfo, OwnArgumentsStartWithTheProgram)
{
    const auto args = platform::process_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform-process-info-tests"), std::string::npos);
}

} // namespace
