#include "CYNX2Settings.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::filesystem::path kConfFixture = std::filesystem::path(AGENT_COMMON_TESTS_DIR) / "fixtures" / "conf";
const std::string kConf = "/usr/local/VelmoMacAgent/conf/";

// A system root with the fixture conf folder; the model starts afresh and is
// forgotten again at the end.
class SettingsRoot : public TempSystemRoot
{
public:
    SettingsRoot()
    {
        CYNX2Settings::resetForTesting();
        mkdir(kConf);
        for (const auto &entry : std::filesystem::directory_iterator(kConfFixture))
            std::filesystem::copy_file(entry.path(), path(kConf + entry.path().filename().string()));
    }
    ~SettingsRoot() { CYNX2Settings::resetForTesting(); }

    std::string conf(const std::string &name) const { return path(kConf + name); }
    void writeConf(const std::string &name, const std::string &content) const { write(kConf + name, content); }

    // The console belongs to this process's user, whom the account fixture
    // calls `name` with its home under the root.
    void consoleUser(const std::string &name = "alice") const
    {
        write("/etc/passwd", "daemon:x:" + std::to_string(geteuid() + 1000) + ":1::/var/empty:/bin/false\n" + name +
                                 ":x:" + std::to_string(geteuid()) + ":20::" + home(name) + ":/bin/zsh\n");
        write("/dev/console", "");
    }
    std::string home(const std::string &name) const { return path("/Users/" + name); }
};

std::string settingsDocument(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"setting\">" + body + "</ynx2>\r\n";
}

std::string dataDocument(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2>" + body + "</ynx2>\r\n";
}

// Sets a file's modification time `offset` seconds from now.
void setModificationTime(const std::string &path, long offset)
{
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += offset;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string localStamp(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M", &tm);
    return text;
}

} // namespace

TEST(CYNX2Settings, LoadsEveryValueOfTheConfFolderWithDefaultsAndClamps)
{
    SettingsRoot root;
    CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, CYNX2Settings::getCYNX2Settings());

    EXPECT_EQ(s->getIntervalSec(), 300);
    EXPECT_TRUE(s->isAutoUpdate());
    EXPECT_TRUE(s->isCollectAssets());
    EXPECT_EQ(s->getAssetInfoType(), 2);
    EXPECT_EQ(s->getSendInterval(), 600);
    EXPECT_EQ(s->getSendCapacity(), 1024);
    EXPECT_TRUE(s->isCollectOperationLog());
    EXPECT_TRUE(s->isCollectFileOperationLog());
    EXPECT_FALSE(s->isCollectActiveWindowOperationLog());
    EXPECT_TRUE(s->isCollectApplicationOperationLog());
    EXPECT_TRUE(s->isCollectSystemOperationLog());
    EXPECT_FALSE(s->isCollectPrintOperationLog());
    EXPECT_TRUE(s->isCollectAgentOperationLog());
    EXPECT_TRUE(s->isCollectWebOperationLog());
    EXPECT_TRUE(s->isCollectClipboardOperationLog());

    // The second asset entry sets no day and carries over 15 from the first.
    EXPECT_EQ(s->getAssetDate(), (std::list<IntervalDate>{{1, 15, 9, 30}, {3, 15, 22, 5}}));
    EXPECT_EQ(s->getUpdateDate(), (std::list<IntervalDate>{{2, 3, 1, 0}}));

    bool flag = false;
    int32_t fdd = -1, cd = -1, other = -1;
    s->getKavdelStatus(&flag, &fdd, &cd, &other);
    EXPECT_TRUE(flag);
    EXPECT_EQ(fdd, 0);
    EXPECT_EQ(cd, 2);
    EXPECT_EQ(other, 1);
    flag = false;
    s->getKavdelStatus(&flag, nullptr, nullptr, nullptr);
    EXPECT_TRUE(flag);

    auto white = s->getWhiteLists();
    ASSERT_EQ(white.size(), 2u);
    EXPECT_EQ(white.front().kind, CYNX2DeviceWhiteItem::BY_SERIAL);
    EXPECT_EQ(white.front().serialNumber, "AA11BB22");
    EXPECT_EQ(white.front().vendorID, "0x0781");
    EXPECT_EQ(white.front().productID, "0x5567");
    EXPECT_EQ(white.front().startTime, 0);
    EXPECT_EQ(white.front().endTime, 0);
    EXPECT_EQ(white.back().kind, CYNX2DeviceWhiteItem::BY_NAME);
    EXPECT_EQ(white.back().deviceName, "Corporate Backup Disk");

    auto plists = s->getPlistKeys();
    ASSERT_EQ(plists.size(), 1u) << "an entry with flg 0 is not collected";
    EXPECT_EQ(plists.front().plistPath, "/Library/Preferences/com.apple.loginwindow.plist");
    EXPECT_EQ(plists.front().plistKey, "lastUserName");

    std::string url, address;
    int32_t port = 0;
    s->getServer(url);
    s->getServer(address, port);
    EXPECT_EQ(url, "https://manager.example.com:8443/velmomacserver/");
    EXPECT_EQ(address, "manager.example.com");
    EXPECT_EQ(port, 8443);
    EXPECT_EQ(s->getComputerID(), "C-000123");
    EXPECT_EQ(s->getAgentID(), "A-9f8e7d");
    EXPECT_EQ(s->getAgentVersion(), "2.4.1.0");
    s->setComputerID("C-999");
    EXPECT_EQ(s->getComputerID(), "C-999");
    EXPECT_EQ(TempSystemRoot::read(root.conf("system.conf")).find("C-999"), std::string::npos);

    // data.conf: the fixture's values with their clamps.
    EXPECT_TRUE(s->isSendAsset());
    EXPECT_FALSE(s->isSendOprLog());
    EXPECT_EQ(s->getOperationLogSaveTimer(), 120);
    EXPECT_EQ(s->getOperationLogSaveCount(), 100);
    EXPECT_EQ(s->getLogLevel(), "debug");
    EXPECT_EQ(s->getAssetOnceDelay(), 5);
    EXPECT_EQ(s->getDeliveryFileDelay(), 5);
    EXPECT_EQ(s->getPrintlogInterval(), 5);
    EXPECT_EQ(s->getSafarilogInterval(), 30);
    EXPECT_TRUE(s->getHttpHeadDump());
    EXPECT_FALSE(s->getHttpBodyDump()) << "only \"ON\" switches a dump on";

    s->setUserName("alice");
    EXPECT_EQ(s->getUserName(), "alice");
}

TEST(CYNX2Settings, FixedPathsLieUnderTheSystemRoot)
{
    TempSystemRoot root;
    const std::string r = root.root();
    EXPECT_EQ(CYNX2Settings::getSettingConfPath(), r + "/usr/local/VelmoMacAgent/conf/setting.conf");
    EXPECT_EQ(CYNX2Settings::getYNX2LogFile(), r + "/var/log/VelmoMacAgent/agent.log");
    EXPECT_EQ(CYNX2Settings::getListenerSocket(), r + "/var/spool/VelmoMacAgent/socket/listner");
    EXPECT_EQ(CYNX2Settings::getMargeDirList(), (std::list<std::string>{r + "/var/spool/VelmoMacAgent/marge/"}));
    EXPECT_EQ(CYNX2Settings::getOperationLogPrefix(), "operation");
    EXPECT_EQ(CYNX2Settings::getLoginUserFile(), r + "/tmp/.VelmoMacLoginUser.xml");
    unsetenv("VELMO_SYSTEM_ROOT");
    EXPECT_EQ(CYNX2Settings::getSpoolDir(), "/var/spool/VelmoMacAgent/");
}

// An administrator's empty, cut or foreign file: said with its path and
// what is wrong, once; the agent runs on without server settings or without
// a server, and only the identity and the version stop a first load.
TEST(CYNX2Settings, ABrokenConfigurationFileIsSaidOnceAndOnlyIdentityOrVersionStopsTheLoad)
{
    struct Case {
        const char *file;
        const char *content; // null: the file is missing
        const char *fault;
        bool loads;
    };
    const Case cases[] = {
        {"setting.conf", nullptr, " cannot be read (No such file or directory)", true},
        {"setting.conf", "", " is empty", true},
        {"setting.conf", "<ynx2><general_update_interval>3", " is not a whole XML document", true},
        {"setting.conf", "<ynx2_system/>", " is not a <ynx2> document", true},
        {"environment.conf", nullptr, " cannot be read (No such file or directory)", true},
        {"environment.conf", "", " is empty", true},
        {"environment.conf", "<ynx2_system><server_address>x</ynx2_system>", " is not a whole XML document", true},
        {"environment.conf", "<ynx2/>", " is not a <ynx2_system> document", true},
        {"system.conf", nullptr, " cannot be read (No such file or directory)", false},
        {"system.conf", "", " is empty", false},
        {"system.conf", "<ynx2_system><computer_id>x</ynx2_system>", " is not a whole XML document", false},
        {"version.conf", "<ynx2/>", " is not a <ynx2_system> document", false},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        const std::string path = root.conf(c.file);
        const std::string good = TempSystemRoot::read(path);
        if (c.content)
            root.writeConf(c.file, c.content);
        else
            std::filesystem::remove(path);
        const std::string fault = path + c.fault;
        testing::internal::CaptureStderr();
        if (c.loads) {
            CYNX2Settings *settings = nullptr;
            ASSERT_NO_THROW(settings = CYNX2Settings::getCYNX2Settings()) << fault;
            if (std::string(c.file) == "environment.conf") {
                std::string url;
                settings->getServer(url);
                EXPECT_EQ(url, "https://:0/velmomacserver/") << "no server: " << fault;
                EXPECT_EQ(settings->getComputerID(), "C-000123") << "the other files are read";
            }
        } else {
            try {
                CYNX2Settings::getCYNX2Settings();
                ADD_FAILURE() << "loaded with " << fault;
            } catch (const std::bad_alloc &e) {
                EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << e.what();
            }
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(fault), std::string::npos) << said;
        if (!c.loads) {
            root.writeConf(c.file, good);
            EXPECT_NO_THROW(CYNX2Settings::getCYNX2Settings()) << c.file << ": a later call starts again";
        }
    }
    SettingsRoot root;
    std::filesystem::remove(root.conf("data.conf"));
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(CYNX2Settings::getCYNX2Settings()) << "data.conf may be missing";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "and its absence is no fault";
}

// A reload says a fault again only when it changed, and a value the file may
// not hold is said with its key and the value used.
TEST(CYNX2Settings, AFaultIsSaidOncePerChangeWithTheValueUsed)
{
    SettingsRoot root;
    root.writeConf("data.conf", "<ynx2><operationLogSaveCount>50</operationLogSaveCount><sendAsset>7</sendAsset></ynx2>");
    root.consoleUser();
    testing::internal::CaptureStderr();
    CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
    const std::string data = root.conf("data.conf");
    const std::string count = data + ": operationLogSaveCount \"50\" is below 100; 100 is used";
    const std::string asset = data + ": sendAsset \"7\" is not 0 or 1; 0 is used";
    EXPECT_EQ(settings->getOperationLogSaveCount(), 100);
    CYNX2Settings::getCYNX2Settings(); // the watch starts
    // Touched: a reload that finds the same faults says nothing new.
    setModificationTime(data, 10);
    CYNX2Settings::getCYNX2Settings();
    ASSERT_TRUE(CYNX2Settings::wasChanged()) << "the touch reloaded";
    root.writeConf("data.conf", "<ynx2><operationLogSaveCount>50</operationLogSaveCount></ynx2>");
    setModificationTime(data, 20);
    CYNX2Settings::getCYNX2Settings();
    root.writeConf("data.conf", "<ynx2><operationLogSaveCount>50</operationLogSaveCount><sendAsset>7</sendAsset></ynx2>");
    setModificationTime(data, 30);
    CYNX2Settings::getCYNX2Settings();
    const std::string said = testing::internal::GetCapturedStderr();
    for (const std::string &line : {count, asset}) {
        const size_t at = said.find(line);
        ASSERT_NE(at, std::string::npos) << said;
        const size_t again = said.find(line, at + 1);
        if (line == asset) // gone from the file, then back: said again
            EXPECT_NE(again, std::string::npos) << said;
        else
            EXPECT_EQ(again, std::string::npos) << "once: " << line << "\n" << said;
    }
}

TEST(CYNX2Settings, LocalDataFileRulesForEveryValue)
{
    struct Expect {
        bool sendAsset, sendOprLog;
        int saveTimer, saveCount, assetDelay, deliveryDelay, printlog, safarilog;
        bool head, body;
        const char *level;
    };
    struct Case {
        const char *name;
        const char *data; // null: no data.conf
        Expect expect;
    };
    const Case cases[] = {
        {"missing file", nullptr, {true, true, 60, 2000, 0, 5, 10, 10, false, false, "information"}},
        {"malformed file", "<ynx2><sendAsset>0</ynx2>", {true, true, 60, 2000, 0, 5, 10, 10, false, false, "information"}},
        {"no ynx2 root", "<other><sendAsset>1</sendAsset></other>",
         {false, false, 0, 0, 0, 5, 10, 10, false, false, "information"}},
        {"empty root", "<ynx2></ynx2>", {false, false, 0, 0, 0, 5, 10, 10, false, false, "information"}},
        {"values kept above the clamps",
         "<ynx2><sendAsset>1</sendAsset><sendOprLog>1</sendOprLog><operationLogSaveTimer>-3</operationLogSaveTimer>"
         "<operationLogSaveCount>150</operationLogSaveCount><AssetStartDelay>7</AssetStartDelay>"
         "<DeliveryFileStartDelay>9</DeliveryFileStartDelay><printlogInterval>5</printlogInterval>"
         "<safarilogInterval>6</safarilogInterval><dumphttphead>ON</dumphttphead><dumphttpbody>ON</dumphttpbody>"
         "<loglevel>trace</loglevel></ynx2>",
         {true, true, -3, 150, 7, 9, 5, 6, true, true, "trace"}},
        {"clamped values",
         "<ynx2><sendAsset>2</sendAsset><sendOprLog>x</sendOprLog><operationLogSaveCount>50</operationLogSaveCount>"
         "<AssetStartDelay>-2</AssetStartDelay><DeliveryFileStartDelay>0</DeliveryFileStartDelay>"
         "<printlogInterval>4</printlogInterval><safarilogInterval>0</safarilogInterval>"
         "<dumphttphead>on</dumphttphead></ynx2>",
         {false, false, 0, 100, 5, 5, 5, 5, false, false, "information"}},
        {"asset delay 0 stays 0", "<ynx2><AssetStartDelay>0</AssetStartDelay></ynx2>",
         {false, false, 0, 0, 0, 5, 10, 10, false, false, "information"}},
        {"asset delay 3 becomes 5", "<ynx2><AssetStartDelay>3</AssetStartDelay></ynx2>",
         {false, false, 0, 0, 5, 5, 10, 10, false, false, "information"}},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        if (c.data)
            root.writeConf("data.conf", c.data);
        else
            std::filesystem::remove(root.conf("data.conf"));
        CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
        const Expect &e = c.expect;
        EXPECT_EQ(s->isSendAsset(), e.sendAsset) << c.name;
        EXPECT_EQ(s->isSendOprLog(), e.sendOprLog) << c.name;
        EXPECT_EQ(s->getOperationLogSaveTimer(), e.saveTimer) << c.name;
        EXPECT_EQ(s->getOperationLogSaveCount(), e.saveCount) << c.name;
        EXPECT_EQ(s->getAssetOnceDelay(), e.assetDelay) << c.name;
        EXPECT_EQ(s->getDeliveryFileDelay(), e.deliveryDelay) << c.name;
        EXPECT_EQ(s->getPrintlogInterval(), e.printlog) << c.name;
        EXPECT_EQ(s->getSafarilogInterval(), e.safarilog) << c.name;
        EXPECT_EQ(s->getHttpHeadDump(), e.head) << c.name;
        EXPECT_EQ(s->getHttpBodyDump(), e.body) << c.name;
        EXPECT_EQ(s->getLogLevel(), e.level) << c.name;
    }
}

TEST(CYNX2Settings, IdentificationFilesReadOnlyTheirOwnElements)
{
    struct Case {
        const char *environment;
        const char *address;
        int port;
    };
    const Case cases[] = {
        {"<ynx2_system><server_address>a.example</server_address><port_number>443x1</port_number></ynx2_system>",
         "a.example", 443},
        {"<ynx2_system><server_address>b</server_address><port_number></port_number></ynx2_system>", "b", 0},
        {"<ynx2_system><port_number>1</port_number><port_number>2</port_number><agent_id>no</agent_id></ynx2_system>",
         "", 2},
        {"<other><server_address>ignored</server_address></other>", "", 0},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.writeConf("environment.conf", c.environment);
        CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
        std::string address;
        int32_t port = -1;
        s->getServer(address, port);
        EXPECT_EQ(address, c.address) << c.environment;
        EXPECT_EQ(port, c.port) << c.environment;
        EXPECT_EQ(s->getAgentID(), "A-9f8e7d") << "environment.conf does not set the agent id";
    }
}

TEST(CYNX2Settings, ScheduleEntriesNeedAllFourElementsAndCarryOverTheDay)
{
    struct Case {
        const char *name;
        const char *body;
        std::list<IntervalDate> assets;
    };
    const Case cases[] = {
        {"weekly", "<asset_type>2</asset_type><asset_date>0</asset_date><asset_week>3</asset_week>"
                   "<asset_time>0930</asset_time>",
         {{2, 3, 9, 30}}},
        {"three elements only", "<asset_type>2</asset_type><asset_date>4</asset_date><asset_time>0930</asset_time>", {}},
        {"repeated key overwrites",
         "<asset_type>1</asset_type><asset_type>3</asset_type><asset_date>0</asset_date><asset_week>0</asset_week>"
         "<asset_time>2359</asset_time>",
         {{3, 0, 23, 59}}},
        {"unreadable time keeps its fields",
         "<asset_type>99</asset_type><asset_date>8</asset_date><asset_week>0</asset_week><asset_time>1230</asset_time>"
         "<asset_type>99</asset_type><asset_date>0</asset_date><asset_week>0</asset_week><asset_time>xx</asset_time>",
         {{99, 8, 12, 30}, {99, 8, 12, 30}}},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.writeConf("setting.conf", settingsDocument(c.body));
        EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getAssetDate(), c.assets) << c.name;
        EXPECT_TRUE(CYNX2Settings::getCYNX2Settings()->getUpdateDate().empty()) << c.name;
    }
}

TEST(CYNX2Settings, WhiteListKeepsOnlyEntriesInForceNow)
{
    const std::time_t now = std::time(nullptr);
    const std::string past = localStamp(now - 7200), future = localStamp(now + 7200);
    struct Case {
        std::string name;
        std::string body;
        int kind; // 0: nothing listed
    };
    const Case cases[] = {
        {"serial number only", "<device_white_serial><serialno>S1</serialno></device_white_serial>", 1},
        {"start time only",
         "<device_white_serial><serialno>S1</serialno><starttime>" + past + "</starttime></device_white_serial>", 0},
        {"start time one short",
         "<device_white_serial><serialno>S1</serialno><starttime>" + past.substr(1) + "</starttime><endtime>" +
             future + "</endtime></device_white_serial>",
         0},
        {"period covers now",
         "<device_white_serial><serialno>S1</serialno><starttime>" + past + "</starttime><endtime>" + future +
             "</endtime></device_white_serial>",
         1},
        {"period not begun",
         "<device_white_serial><starttime>" + future + "</starttime><endtime>" + future +
             "</endtime></device_white_serial>",
         0},
        {"period ended",
         "<device_white_serial><starttime>" + past + "</starttime><endtime>" + past + "</endtime></device_white_serial>",
         0},
        {"no children", "<device_white_serial></device_white_serial>", 0},
        {"bad month", "<device_white_time>20261399 10:00</device_white_time>", 0},
        {"suspension over", "<device_white_time>" + past + "</device_white_time>", 0},
        {"suspended until later", "<device_white_time>" + future + "</device_white_time>", 3},
        {"by name", "<device_white_name>USB DISK</device_white_name>", 2},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.writeConf("setting.conf", settingsDocument(c.body));
        auto list = CYNX2Settings::getCYNX2Settings()->getWhiteLists();
        if (c.kind == 0) {
            EXPECT_TRUE(list.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_EQ(list.front().kind, c.kind) << c.name;
        if (c.name == "period covers now") {
            EXPECT_NEAR(list.front().startTime, now - 7200, 60);
            EXPECT_NEAR(list.front().endTime, now + 7200, 60);
        }
        if (c.kind == 3) {
            EXPECT_NEAR(list.front().limitTime, now + 7200, 60);
        }
    }
}

TEST(CYNX2Settings, ElementValueIsTheNodeThatFollowsIt)
{
    struct Case {
        const char *name;
        const char *body;
        int interval, send;
        size_t plists;
    };
    const Case cases[] = {
        {"empty element then a sibling",
         "<general_update_interval/><general_sending_interval>60</general_sending_interval>", 0, 0, 0},
        {"empty element with white space",
         "<general_update_interval>\r\n\t</general_update_interval><general_sending_interval>60</general_sending_interval>",
         0, 60, 0},
        {"leading digits", "<general_update_interval> +42abc</general_update_interval>", 42, 0, 0},
        {"plist without key", "<general_get_plist><flg>1</flg><plist_file_path>/p</plist_file_path></general_get_plist>",
         0, 0, 1},
        {"element last in the document", "<general_sending_interval>5</general_sending_interval><general_update_interval/>",
         0, 5, 0},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.writeConf("setting.conf", settingsDocument(c.body));
        CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
        EXPECT_EQ(s->getIntervalSec(), c.interval) << c.name;
        EXPECT_EQ(s->getSendInterval(), c.send) << c.name;
        auto plists = s->getPlistKeys();
        ASSERT_EQ(plists.size(), c.plists) << c.name;
        if (c.plists) {
            EXPECT_EQ(plists.front().plistPath, "/p");
            EXPECT_EQ(plists.front().plistKey, "");
        }
    }
    SettingsRoot root;
    root.writeConf("setting.conf", "<?xml version=\"1.0\"?><other><general_update_interval>9</general_update_interval></other>");
    EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getIntervalSec(), 0) << "no ynx2 root: nothing read, still loaded";
}

TEST(CYNX2Settings, ReloadsOnlyOnANewerDateWhileSomeoneIsAtTheConsole)
{
    SettingsRoot root;
    CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
    ASSERT_EQ(s->getSendInterval(), 600);

    // Nobody at the console: changes are not looked at.
    root.writeConf("setting.conf", settingsDocument("<general_sending_interval>60</general_sending_interval>"));
    setModificationTime(root.conf("setting.conf"), 100);
    EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getSendInterval(), 600);

    // The baseline is the first call that sees a console user, so the change
    // made before it is not noticed.
    root.consoleUser();
    setModificationTime(root.conf("setting.conf"), -100);
    EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getSendInterval(), 600);
    EXPECT_FALSE(CYNX2Settings::wasChanged());

    // A file copied into place with an old date: no reload.
    root.writeConf("data.conf", dataDocument("<printlogInterval>77</printlogInterval>"));
    setModificationTime(root.conf("data.conf"), -3600);
    EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getPrintlogInterval(), 5);
    EXPECT_FALSE(CYNX2Settings::wasChanged());

    // data.conf alone with a newer date reloads all five files.
    setModificationTime(root.conf("data.conf"), 100);
    EXPECT_EQ(CYNX2Settings::getCYNX2Settings(), s);
    EXPECT_EQ(s->getPrintlogInterval(), 77);
    EXPECT_EQ(s->getSendInterval(), 60) << "setting.conf was read again too";
    EXPECT_TRUE(CYNX2Settings::wasChanged());
    EXPECT_FALSE(CYNX2Settings::wasChanged()) << "reading the flag clears it";

    // The same date again is no change.
    CYNX2Settings::getCYNX2Settings();
    EXPECT_FALSE(CYNX2Settings::wasChanged());

    // A missing log-ignore file never reloads; once it appears with a newer date it does.
    root.writeConf("logIgnore_late10.15.conf", "<ynx2/>");
    setModificationTime(root.conf("logIgnore_late10.15.conf"), 200);
    CYNX2Settings::getCYNX2Settings();
    EXPECT_TRUE(CYNX2Settings::wasChanged());

    // A broken reload keeps what it cannot read and is not retried.
    root.writeConf("setting.conf", "<ynx2><general_sending_interval>1");
    setModificationTime(root.conf("setting.conf"), 300);
    CYNX2Settings::getCYNX2Settings();
    EXPECT_TRUE(CYNX2Settings::wasChanged());
    EXPECT_EQ(s->getSendInterval(), 60);
    EXPECT_TRUE(s->getAssetDate().empty());
}

TEST(CYNX2Settings, UpdateSettingsReplacesTheFileWholeAndDoesNotReloadItAgain)
{
    SettingsRoot root;
    root.mkdir("/var/log/VelmoMacAgent");
    root.consoleUser();
    CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
    CYNX2Settings::getCYNX2Settings(); // the watch starts

    const std::string body = settingsDocument(
        "<general_sending_interval>90</general_sending_interval><asset_type>3</asset_type><asset_date>0</asset_date>"
        "<asset_week>0</asset_week><asset_time>0100</asset_time>");
    ASSERT_TRUE(s->updateSettings(body.data(), static_cast<long>(body.size())));
    EXPECT_EQ(TempSystemRoot::read(root.conf("setting.conf")), body);
    EXPECT_EQ(std::filesystem::status(root.conf("setting.conf")).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(s->getSendInterval(), 90);
    EXPECT_EQ(s->getAssetDate(), (std::list<IntervalDate>{{3, 0, 1, 0}}));
    EXPECT_EQ(s->getIntervalSec(), 300) << "an element missing from the new file keeps its value";
    EXPECT_TRUE(s->getWhiteLists().empty());
    CYNX2Settings::getCYNX2Settings();
    EXPECT_FALSE(CYNX2Settings::wasChanged()) << "the writer does not reload its own file";

    // Bodies that are not settings leave the file and the model as they were.
    const char *bad[] = {"<html><body>502 Bad Gateway", "<html><body>maintenance</body></html>", ""};
    for (const char *text : bad) {
        EXPECT_FALSE(s->updateSettings(text, static_cast<long>(std::strlen(text)))) << text;
        EXPECT_EQ(TempSystemRoot::read(root.conf("setting.conf")), body) << text;
        EXPECT_EQ(s->getAssetDate().size(), 1u) << text;
    }
    EXPECT_NE(TempSystemRoot::read(root.path("/var/log/VelmoMacAgent/agent.log")).find("not a settings document"),
              std::string::npos);

    // Nothing can be stored: the old file stays.
    std::filesystem::permissions(root.path(kConf), std::filesystem::perms(0500));
    if (geteuid() != 0) {
        EXPECT_FALSE(s->updateSettings(body.data(), static_cast<long>(body.size())));
    }
    std::filesystem::permissions(root.path(kConf), std::filesystem::perms(0755));
    std::filesystem::remove_all(root.path(kConf));
    EXPECT_FALSE(s->updateSettings(body.data(), static_cast<long>(body.size())));
    EXPECT_EQ(s->getSendInterval(), 90);

    for (const auto &entry : std::filesystem::directory_iterator(root.path("/usr/local/VelmoMacAgent")))
        EXPECT_EQ(entry.path().filename().string().find("setting.conf."), std::string::npos) << "no temporary left";
}

TEST(CYNX2Settings, LoginHandOffFileRoundTripsForTheConsoleUser)
{
    SettingsRoot root;
    root.consoleUser("alice");
    root.mkdir("/tmp");
    const std::string file = root.path("/tmp/.VelmoMacLoginUser.xml");

    CYNX2Settings::putLoginUserHome();
    std::string expected = "name:alice\ndir:" + root.home("alice");
    expected.push_back('\0');
    EXPECT_EQ(TempSystemRoot::read(file), expected);
    EXPECT_EQ(CYNX2Settings::getUserSpoolDir(), root.home("alice") + "/.VelmoMacAgent/");
    EXPECT_EQ(CYNX2Settings::getUserAgentPath(), root.home("alice") + "/.VelmoMacAgent/");
    EXPECT_EQ(CYNX2Settings::getUserAgentLogFile(), root.home("alice") + "/.VelmoMacAgent/agent.log");

    EXPECT_EQ(CYNX2Settings::readLoginUserHome(), root.home("alice"));
    EXPECT_EQ(CYNX2Settings::getUserSpoolDir(), root.home("alice") + "/.VelmoMacAgent/");

    CYNX2Settings::clrLoginUserHome("alice");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(CYNX2Settings::getUserSpoolDir(), "") << "the home left with the file";
    EXPECT_EQ(CYNX2Settings::readLoginUserHome(), "");
    EXPECT_EQ(CYNX2Settings::getUserSpoolDir(), "");
}

TEST(CYNX2Settings, ClearingTheHandOffFileRemovesItOnlyWhileItNamesTheUserWhoLeft)
{
    struct Case {
        const char *name;
        const char *content; // nullptr: a link to a file elsewhere
        bool stays;
    };
    const Case cases[] = {
        {"alice's", "name:alice\ndir:/Users/alice", false},
        {"bob's, written after alice left", "name:bob\ndir:/Users/bob", true},
        {"one naming carol that is not carol's", "name:carol\ndir:/Users/carol", false},
        {"junk naming nobody", "garbage", false},
        {"a link", nullptr, false},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.mkdir("/tmp");
        // Bob owns what this test writes; carol is somebody else.
        root.write("/etc/passwd", "bob:x:" + std::to_string(geteuid()) + ":20::/Users/bob:/bin/sh\ncarol:x:" +
                                      std::to_string(geteuid() + 1) + ":20::/Users/carol:/bin/sh\n");
        const std::string file = root.path("/tmp/.VelmoMacLoginUser.xml");
        const std::string elsewhere = root.write("/elsewhere", "name:alice\ndir:/Users/alice");
        if (c.content)
            root.write("/tmp/.VelmoMacLoginUser.xml", c.content + std::string(1, '\0'));
        else
            std::filesystem::create_symlink(elsewhere, file);
        CYNX2Settings::clrLoginUserHome("alice");
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file)), c.stays) << c.name;
        if (c.stays) {
            EXPECT_EQ(TempSystemRoot::read(file), c.content + std::string(1, '\0')) << c.name;
        }
        EXPECT_EQ(TempSystemRoot::read(elsewhere), "name:alice\ndir:/Users/alice") << c.name;
        for (const auto &entry : std::filesystem::directory_iterator(root.path("/tmp")))
            EXPECT_EQ(entry.path(), file) << c.name << ": nothing is left aside";
    }
    // No file at all: nothing to do.
    SettingsRoot root;
    root.mkdir("/tmp");
    CYNX2Settings::clrLoginUserHome("alice");
    EXPECT_TRUE(std::filesystem::is_empty(root.path("/tmp")));
}

TEST(CYNX2Settings, LoginHandOffFileIsTrustedOnlyFromTheConsoleUserForTheirOwnHome)
{
    struct Case {
        const char *name;
        std::string content; // "<home>" stands for alice's home
        const char *expected; // "<home>" or ""
    };
    const Case cases[] = {
        {"well formed", "name:alice\ndir:<home>", "<home>"},
        {"without NUL", "name:alice\ndir:<home>\n", ""},
        {"no line feed", "name:alice dir:<home>", ""},
        {"another home", "name:alice\ndir:/Users/mallory", ""},
        {"user who is not at the console", "name:daemon\ndir:/var/empty", ""},
        {"unknown user", "name:nobody-here\ndir:<home>", ""},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.consoleUser("alice");
        std::string content = c.content;
        if (size_t at = content.find("<home>"); at != std::string::npos)
            content.replace(at, 6, root.home("alice"));
        if (c.name != std::string("without NUL"))
            content.push_back('\0');
        root.write("/tmp/.VelmoMacLoginUser.xml", content);
        std::string expected = std::string(c.expected) == "<home>" ? root.home("alice") : "";
        EXPECT_EQ(CYNX2Settings::readLoginUserHome(), expected) << c.name;
    }

    // A link in place of the file is not followed.
    SettingsRoot root;
    root.consoleUser("alice");
    std::string real = root.write("/elsewhere", "name:alice\ndir:" + root.home("alice") + std::string(1, '\0'));
    root.mkdir("/tmp");
    std::filesystem::create_symlink(real, root.path("/tmp/.VelmoMacLoginUser.xml"));
    EXPECT_EQ(CYNX2Settings::readLoginUserHome(), "");
}

TEST(CYNX2Settings, LoginHandOffFileOwnedByAnotherUserIsRejected)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the hand-off file to another owner";
    SettingsRoot root;
    root.consoleUser("alice");
    std::string file = root.write("/tmp/.VelmoMacLoginUser.xml",
                                  "name:alice\ndir:" + root.home("alice") + std::string(1, '\0'));
    EXPECT_EQ(CYNX2Settings::readLoginUserHome(), root.home("alice"));
    ASSERT_EQ(chown(file.c_str(), geteuid() + 1000, 1), 0);
    EXPECT_EQ(CYNX2Settings::readLoginUserHome(), "");
}

TEST(CYNX2Settings, WithoutAHomeNoUserPathIsNamedAndTheListsLeaveItOut)
{
    struct Case {
        const char *name;
        const char *handOff; // nullptr: no file; "<home>" stands for alice's home
        bool hasHome;
    };
    const Case cases[] = {
        {"nobody logged in", nullptr, false},
        {"a refused hand-off file", "name:alice\ndir:/Users/mallory", false},
        {"a good hand-off file", "name:alice\ndir:<home>", true},
    };
    for (const Case &c : cases) {
        SettingsRoot root;
        root.consoleUser("alice");
        root.mkdir("/Users/alice");
        root.write("/etc/passwd", "alice:x:" + std::to_string(geteuid()) + ":20::" + root.home("alice") + ":/bin/sh\n");
        root.mkdir("/tmp");
        if (c.handOff) {
            std::string content = c.handOff;
            if (size_t at = content.find("<home>"); at != std::string::npos)
                content.replace(at, 6, root.home("alice"));
            root.write("/tmp/.VelmoMacLoginUser.xml", content + std::string(1, '\0'));
        }
        EXPECT_EQ(CYNX2Settings::readLoginUserHome().empty(), !c.hasHome) << c.name;

        const std::string spool = root.path("/var/spool/VelmoMacAgent/");
        const std::string alice = root.home("alice") + "/.VelmoMacAgent/";
        EXPECT_EQ(CYNX2Settings::getUserSpoolDir(), c.hasHome ? alice : "") << c.name;
        const std::list<std::string> mine =
            c.hasHome ? std::list<std::string>{spool, alice} : std::list<std::string>{spool};
        EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(1), mine) << c.name;
        // Without a home alice is still listed when her account is a regular
        // user's (uid 1000 on), never as a stray entry of her own.
        const bool listed = c.hasHome || (geteuid() >= 1000 && geteuid() != 65534);
        const std::list<std::string> all = listed ? std::list<std::string>{spool, alice} : mine;
        EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(2), all) << c.name;
        const std::list<std::string> homes =
            listed ? std::list<std::string>{root.home("alice")} : std::list<std::string>{};
        EXPECT_EQ(CYNX2Settings::getUserAccontDirList(), homes) << c.name;
    }

    // An account the database gives no home: none of its paths exists either.
    SettingsRoot root;
    root.write("/etc/passwd", "alice:x:" + std::to_string(getuid()) + ":20:::/bin/sh\n");
    EXPECT_EQ(CYNX2Settings::getUserAgentPath(), "");
    EXPECT_EQ(CYNX2Settings::getUserAgentLogFile(), "");
    EXPECT_EQ(CYNX2Settings::getUserOperationLogFile(), "");
    EXPECT_EQ(CYNX2Settings::getUserOperationLogFileTMP(), "");
    EXPECT_EQ(CYNX2Settings::getUserSocketListener(), "");
}

TEST(CYNX2Settings, UserSpoolDirListsFollowTheSendTypeAndTheAccountDatabase)
{
    SettingsRoot root;
    root.consoleUser("alice");
    // Homes as Linux places them, not under one folder; the account database
    // decides who is a user: regular uids with an existing home, each home once.
    const uid_t me = geteuid();
    const std::string alice = root.mkdir("/home/alice"), bob = root.mkdir("/home/bob"), carol = root.mkdir("/srv/carol");
    root.mkdir("/home/sys");
    root.mkdir("/home/nobody");
    root.mkdir("/Users/zed"); // a folder, not an account
    root.write("/etc/passwd", "alice:x:" + std::to_string(me) + ":20::" + alice + ":/bin/sh\n" +
                                  "sys:x:999:999::" + root.path("/home/sys") + ":/bin/false\n" +
                                  "bob:x:5001:20::" + bob + ":/bin/sh\n" +
                                  "gone:x:5002:20::" + root.path("/home/gone") + ":/bin/sh\n" +
                                  "bob2:x:5003:20::" + bob + ":/bin/sh\n" +
                                  "nobody:x:65534:65534::" + root.path("/home/nobody") + ":/bin/false\n" +
                                  "carol:x:5004:20::" + carol + ":/bin/sh\n");
    root.mkdir("/tmp");
    const bool aliceIsAUser = me >= 1000 && me != 65534; // root is not one
    const std::string spool = root.path("/var/spool/VelmoMacAgent/");
    auto agentDirs = [&](const std::list<std::string> &homes) {
        std::list<std::string> dirs{spool};
        for (const std::string &home : homes)
            dirs.push_back(home + "/.VelmoMacAgent/");
        return dirs;
    };

    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(0), (std::list<std::string>{spool}));
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(3), (std::list<std::string>{spool}));
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(1), (std::list<std::string>{spool}));

    // No current home: the users' homes alone.
    std::list<std::string> homes{bob, carol};
    if (aliceIsAUser)
        homes.push_front(alice);
    EXPECT_EQ(CYNX2Settings::getUserAccontDirList(), homes);
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(2), agentDirs(homes));

    // The current home is listed once: in its place when it is a user's,
    // else after them.
    CYNX2Settings::putLoginUserHome();
    ASSERT_EQ(CYNX2Settings::getUserSpoolDir(), alice + "/.VelmoMacAgent/");
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(1), (std::list<std::string>{spool, alice + "/.VelmoMacAgent/"}));
    if (!aliceIsAUser)
        homes.push_back(alice);
    EXPECT_EQ(CYNX2Settings::getUserAccontDirList(), homes);
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(2), agentDirs(homes));

    // A current home that no account lists any more (removed meanwhile) is
    // still collected from, last.
    std::filesystem::remove_all(alice);
    homes = {bob, carol, alice};
    EXPECT_EQ(CYNX2Settings::getUserAccontDirList(), homes);
    EXPECT_EQ(CYNX2Settings::getUserSpoolDirList(2), agentDirs(homes));
}

TEST(CYNX2Settings, ReadersInOtherThreadsNeverSeeAHalfBuiltList)
{
    SettingsRoot root;
    root.consoleUser();
    CYNX2Settings *s = CYNX2Settings::getCYNX2Settings();
    CYNX2Settings::getCYNX2Settings();
    const size_t expected = s->getAssetDate().size();
    ASSERT_EQ(expected, 2u);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                CYNX2Settings *model = CYNX2Settings::getCYNX2Settings();
                if (model->getAssetDate().size() != expected || model->getWhiteLists().size() != 2)
                    ++torn;
            }
        });
    }
    for (int i = 1; i <= 30; ++i) {
        setModificationTime(root.conf("setting.conf"), 10 * i);
        CYNX2Settings::getCYNX2Settings();
    }
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(CYNX2Settings::wasChanged());
}
