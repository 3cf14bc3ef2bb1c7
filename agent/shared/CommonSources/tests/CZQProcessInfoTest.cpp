#include "CZQProcessInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

TEST(CZQProcessInfo, NamesProcessesByTheirExecutable)
{
    const std::string self = CZQProcessInfo::getProcessNameByID(getpid());
    EXPECT_EQ(self, "agent-common-tests");
    EXPECT_EQ(CZQProcessInfo::getProcessNameByID(0), "");
    EXPECT_EQ(CZQProcessInfo::getProcessNameByID(-1), "");
    EXPECT_EQ(CZQProcessInfo::getProcessNameByID(0x7ffffff0), "");

    const auto list = CZQProcessInfo::getProcessList();
    const auto me = std::find_if(list.begin(), list.end(), [](const _ProcrssInfo &p) { return p.pid == getpid(); });
    ASSERT_NE(me, list.end());
    EXPECT_EQ(me->name, self);

    int pids[2] = {0, 0};
    EXPECT_EQ(CZQProcessInfo::proc_listallpids(pids, sizeof(pids)), std::min<int>(2, list.size()));
    EXPECT_EQ(CZQProcessInfo::proc_listallpids(pids, 3), 0) << "a buffer too small for one id";
}
