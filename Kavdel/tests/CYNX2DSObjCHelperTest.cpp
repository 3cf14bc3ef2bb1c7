#include "CYNX2DSObjCHelper.h"
#include "KavdelFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

using kavdel_fixture::Machine;

TEST(CYNX2DSObjCHelper, BothLocalNodePathsNameTheOneFileNode)
{
    Machine machine;
    machine.addUser("alice");
    for (const char *path : {CYNX2DSObjCHelper::LOCAL_NODE, CYNX2DSObjCHelper::NETINFO_LOCAL_NODE}) {
        EXPECT_TRUE(CYNX2DSObjCHelper::initWithPath(path)) << path;
        EXPECT_EQ(CYNX2DSObjCHelper::getUserNames(path).value_or(std::vector<std::string>{}),
                  std::vector<std::string>{"alice"})
            << path;
    }
    for (const char *path : {"/LDAPv3/server", "/Local", "", "/Local/Default/"}) {
        EXPECT_FALSE(CYNX2DSObjCHelper::initWithPath(path)) << path;
        EXPECT_FALSE(CYNX2DSObjCHelper::getUserNames(path)) << path;
    }
}

TEST(CYNX2DSObjCHelper, UserNamesLeaveOutTheGuestAndAreNoneWithoutUsers)
{
    Machine machine;
    EXPECT_FALSE(CYNX2DSObjCHelper::getUserNames(CYNX2DSObjCHelper::LOCAL_NODE));
    machine.addUser("Guest");
    EXPECT_FALSE(CYNX2DSObjCHelper::getUserNames(CYNX2DSObjCHelper::LOCAL_NODE));
    machine.addUser("alice");
    machine.addUser("bob");
    EXPECT_EQ(CYNX2DSObjCHelper::getUserNames(CYNX2DSObjCHelper::LOCAL_NODE).value(),
              (std::vector<std::string>{"alice", "bob"}));
}

TEST(CYNX2DSObjCHelper, AttributeOperationsRewriteTheRecord)
{
    Machine machine;
    machine.addUser("alice");
    machine.writeRecord("alice", {{"dsAttrTypeStandard:MCXFlags", {"one", "two"}}, {"dsAttrTypeStandard:RealName", {"Alice"}}});
    auto helper = CYNX2DSObjCHelper::initWithPath(CYNX2DSObjCHelper::LOCAL_NODE);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(helper->openRecord("alice"));
    EXPECT_FALSE(helper->openRecord("alice")) << "one record at a time";
    EXPECT_EQ(helper->getAttributeValueInOpenedRecord("dsAttrTypeStandard:MCXFlags").value_or(""), "one");

    // Both values go, the attribute stays.
    EXPECT_TRUE(helper->removeAttributeValueInOpenedRecord("dsAttrTypeStandard:MCXFlags"));
    bool present = false;
    EXPECT_TRUE(machine.values("alice", "dsAttrTypeStandard:MCXFlags", &present).empty());
    EXPECT_TRUE(present);
    EXPECT_FALSE(helper->getAttributeValueInOpenedRecord("dsAttrTypeStandard:MCXFlags"));

    // Absent attributes: removing succeeds, adding creates.
    EXPECT_TRUE(helper->removeAttributeValueInOpenedRecord("dsAttrTypeStandard:MCXSettings"));
    EXPECT_TRUE(helper->removeAttributeInOpenedRecord("dsAttrTypeStandard:MCXSettings"));
    EXPECT_TRUE(helper->addAttributeInOpenedRecord("dsAttrTypeStandard:MCXSettings", "<plist/>"));
    EXPECT_EQ(machine.values("alice", "dsAttrTypeStandard:MCXSettings"), std::vector<std::string>{"<plist/>"});
    EXPECT_TRUE(helper->addAttributeInOpenedRecord("dsAttrTypeStandard:MCXSettings", "second"));
    EXPECT_EQ(machine.values("alice", "dsAttrTypeStandard:MCXSettings"), (std::vector<std::string>{"<plist/>", "second"}));

    EXPECT_TRUE(helper->removeAttributeInOpenedRecord("dsAttrTypeStandard:MCXSettings"));
    machine.values("alice", "dsAttrTypeStandard:MCXSettings", &present);
    EXPECT_FALSE(present);
    EXPECT_EQ(machine.values("alice", "dsAttrTypeStandard:RealName"), std::vector<std::string>{"Alice"});

    // Written whole under a temporary name: only the record is left, private.
    struct stat st{};
    ASSERT_EQ(lstat(machine.recordPath("alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(CYNX2DSObjCHelper::recordDirectory()),
                            std::filesystem::directory_iterator()),
              1);

    EXPECT_TRUE(helper->closeRecord());
    EXPECT_FALSE(helper->closeRecord());
    EXPECT_FALSE(helper->addAttributeInOpenedRecord("dsAttrTypeStandard:MCXFlags", "x")) << "no record open";
    EXPECT_FALSE(helper->getAttributeValueInOpenedRecord("dsAttrTypeStandard:RealName"));
}

TEST(CYNX2DSObjCHelper, AnAccountWithoutRecordFileOpensEmptyAndGetsOneOnWrite)
{
    Machine machine;
    machine.addUser("alice");
    auto helper = CYNX2DSObjCHelper::initWithPath(CYNX2DSObjCHelper::LOCAL_NODE);
    ASSERT_TRUE(helper->openRecord("alice"));
    EXPECT_FALSE(helper->getAttributeValueInOpenedRecord("dsAttrTypeStandard:MCXFlags"));
    EXPECT_TRUE(helper->addAttributeInOpenedRecord("dsAttrTypeStandard:MCXFlags", "v"));
    EXPECT_EQ(machine.values("alice", "dsAttrTypeStandard:MCXFlags"), std::vector<std::string>{"v"});
    struct stat st{};
    ASSERT_EQ(stat(CYNX2DSObjCHelper::recordDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(CYNX2DSObjCHelper, RecordsThatCannotBeOpened)
{
    Machine machine;
    machine.addUser("alice");
    const std::string dir = machine.root.mkdir("/var/db/dslocal/nodes/Default/users");
    const std::string outside = machine.root.write("/outside.plist", "<plist version=\"1.0\"><dict/></plist>");
    struct Case {
        const char *what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"not a property list", [&] { machine.root.write("/var/db/dslocal/nodes/Default/users/alice.plist", "garbage"); }},
        {"not a dictionary", [&] {
             machine.root.write("/var/db/dslocal/nodes/Default/users/alice.plist", "<plist version=\"1.0\"><array/></plist>");
         }},
        {"a link", [&] { std::filesystem::create_symlink(outside, machine.recordPath("alice")); }},
        {"a folder", [&] { std::filesystem::create_directory(machine.recordPath("alice")); }},
    };
    auto helper = CYNX2DSObjCHelper::initWithPath(CYNX2DSObjCHelper::LOCAL_NODE);
    for (const Case &c : cases) {
        std::filesystem::remove_all(machine.recordPath("alice"));
        c.prepare();
        EXPECT_FALSE(helper->openRecord("alice")) << c.what;
    }
    for (const char *name : {"nobody-here", "", "..", "../alice"})
        EXPECT_FALSE(helper->openRecord(name)) << name;
    EXPECT_EQ(TempSystemRoot::read(outside), "<plist version=\"1.0\"><dict/></plist>");
}
