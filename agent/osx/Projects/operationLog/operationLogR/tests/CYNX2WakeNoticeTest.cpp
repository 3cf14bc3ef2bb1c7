#include "CYNX2WakeNotice.h"
#include "YNX2SystemLogX.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using Process = CZQSystemPropertyX::KernelProcess;

TEST(WakeNotice, FindsTheDaemonAndNoOtherProgram)
{
    const Process daemon{100, 1, 0, "VelmoMacAgent64", "VelmoMacAgent64", "", 0};
    const Process decoy{90, 1, 0, "VelmoMacAgent U", "VelmoMacAgent Uninstaller", "", 0};
    const Process usersCopy{110, 1, 4242, "VelmoMacAgent64", "VelmoMacAgent64", "", 0};
    const Process second{120, 1, 0, "VelmoMacAgent64", "VelmoMacAgent64", "", 0};
    const Process shortComm{130, 1, 0, "VelmoMacAgent64", "VelmoMacAgent64x", "", 0};
    struct Case {
        const char *name;
        pid_t parent;
        std::vector<Process> table;
        pid_t expected;
    };
    const Case cases[] = {
        {"the parent", 100, {decoy, daemon}, 100},
        {"the parent among two", 120, {daemon, second}, 120},
        {"the one in the table", 1, {decoy, usersCopy, daemon, shortComm}, 100},
        {"two in the table: nobody", 1, {daemon, second}, 0},
        {"only the decoy", 90, {decoy}, 0},
        {"a user's copy", 110, {usersCopy}, 0},
        {"empty table", 1, {}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2WakeNotice::findDaemon(c.parent, c.table), c.expected) << c.name;
}

TEST(WakeNotice, OnlyAWakeSendsAndItSendsOnce)
{
    std::vector<std::pair<pid_t, int>> sent;
    const CYNX2WakeNotice::Sender record = [&](pid_t pid, int signal) {
        sent.emplace_back(pid, signal);
        return 0;
    };
    const std::vector<Process> table{{90, 1, 0, "VelmoMacAgent U", "VelmoMacAgent Uninstaller", "", 0},
                                     {100, 1, 0, "VelmoMacAgent64", "VelmoMacAgent64", "", 0}};
    for (uint32_t kind : {YNX2SystemLogX::KIND_SLEEP, YNX2SystemLogX::KIND_POWER_OFF})
        EXPECT_FALSE(CYNX2WakeNotice::onPowerReport(kind, record, table, 100)) << kind;
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(CYNX2WakeNotice::onPowerReport(YNX2SystemLogX::KIND_WAKE, record, table, 100));
    EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{100, SIGUSR1}}));
    EXPECT_FALSE(CYNX2WakeNotice::onPowerReport(YNX2SystemLogX::KIND_WAKE, record, {table[0]}, 90));
    EXPECT_EQ(sent.size(), 1u);
}
