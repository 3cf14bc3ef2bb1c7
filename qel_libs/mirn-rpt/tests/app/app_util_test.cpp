#include "app_root.h"

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/app/app_misc.h>
#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/app/filter_check.h>
#include <mirn-rpt/app/local_mask.h>
#include <mirn-rpt/app/tztime.h>
#include <mirn-rpt/app/window_position.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/net/util_sock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

bool util_flag_on() { return true; }
bool util_flag_off() { return false; }

struct filter_case {
    const char *text;
    bool ok;
    const char *normalised;
};

TEST(FilterCheck, NormalisesOrStopsAtTheFirstInvalidRule)
{
    auto saved = mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax;
    mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = util_flag_on;
    const filter_case cases[] = {
        {"allow_mac 01:02:03:04:05:06; deny_all", true, "allow_mac 01-02-03-04-05-06;deny_all"},
        {"Allow_User Bob", true, "allow_user bob"},
        {"ok_user:bob", true, "allow_user bob"},
        {"veto_any", true, "deny_all"},
        {"", true, ""},
        {" ;\r\n\t; ", true, ""},
        {"allow", false, ""},
        {"deny_user a;garbage;allow_all", false, "deny_user a"},
        {"# note; allow_all", true, "# note;allow_all"},
        {"allow_port 80", true, "allow_port 80"},
        {"grant_ip=10.0.0.1 deny_all", true, "allow_ip 10.0.0.1;deny_all"},
        {"allow_user", true, "allow_user"},
        {"allow_userx", false, ""},
    };
    for (const auto &c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(mirn::validate_custom_filter(c.text, ok, true), c.normalised) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = util_flag_off;
    bool ok = true;
    EXPECT_EQ(mirn::validate_custom_filter("allow_port 80", ok, false), "");
    EXPECT_FALSE(ok);
    mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = saved;
}

TEST(EmailAndLinks, AddressCheckMailtoAndJoinedList)
{
    const std::pair<const char *, bool> emails[] = {
        {"a@b.c", true}, {"", false}, {"@b.c", false}, {"ab.c@", false}, {"a@.c", false},
        {"a@b.", false}, {"a@bc", false}, {"a@b.c.", true},
    };
    for (const auto &e : emails)
        EXPECT_EQ(mirn::verify_email(e.first), e.second) << e.first;

    EXPECT_EQ((mirn::mailto{"x@y.z", "", ""}.as_string()), "mailto:x@y.z");
    EXPECT_EQ((mirn::mailto{"x@y.z", "two words", ""}.as_string()), "mailto:x@y.z?subject=two%20words");
    EXPECT_EQ((mirn::mailto{"x@y.z", "", "a&b"}.as_string()), "mailto:x@y.z?body=a%26b");
    EXPECT_EQ((mirn::mailto{"x@y.z", "s", "b-1"}.as_string()), "mailto:x@y.z?subject=s&body=b%2d1");
    EXPECT_EQ(urlencode_join({"a b", "c=d", "e_f"}), "a+b&c%3dd&e_f");
    EXPECT_EQ(urlencode_join({}), "");
}

TEST(WindowPosition, AnchorsOffsetsAndLimits)
{
    const mirn_abi::Rect screen{100, 50, 1920, 1080};
    const mirn_abi::Rect window{0, 0, 300, 200};
    struct row {
        const char *text;
        bool ok;
        int32_t x, y;
    };
    const row rows[] = {
        {"righttop(10,5)", true, 100 + 1920 - 300 - 10, 5},
        {"lefttop(961,0)", false, 0, 0},
        {"lefttop(960,540)", true, 960, 540},
        {"lefttop(0,541)", false, 0, 0},
        {"center(7,7)", true, 810, 440},
        {"leftbottom(3,4)", true, 3, 50 + 1080 - 200 - 4},
        {"rightbottom", true, 100 + 1920 - 300, 50 + 1080 - 200},
        {"lefttop(x,9)", true, 0, 9},
        {"middle", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &r : rows) {
        mirn_abi::Point p{-1, -1};
        ASSERT_EQ(mirn::light::position(p, r.text, screen, window), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(p.x, r.x) << r.text;
            EXPECT_EQ(p.y, r.y) << r.text;
        }
    }
    mirn_abi::Point p;
    ASSERT_TRUE(mirn::light::position(p, "righttop(10,5)", {0, 0, 1920, 1080}, window));
    EXPECT_EQ(p.x, 1610);
    EXPECT_EQ(p.y, 5);
    ASSERT_TRUE(mirn::light::position(p, "center", {0, 0, 100, 100}, window));
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
}

struct access_record {
    std::string path;
    int kind;
};
std::vector<access_record> *g_app_accesses = nullptr;
void record_app_access(const char *path, size_t length, int kind)
{
    if (g_app_accesses)
        g_app_accesses->push_back({std::string(path, length), kind});
}

using FileHelpers = app_test::root_test;

TEST_F(FileHelpers, TimesSizesGlobAndTouchReportTheirAccess)
{
    std::vector<access_record> seen;
    g_app_accesses = &seen;
    *mirn::x_record_file_access = reinterpret_cast<void *>(&record_app_access);
    const std::string a = root + "/tmp/a.txt";
    app_test::write_file(a, "12345");
    app_test::write_file(root + "/tmp/b.txt", "");
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old, 0), 0);
    EXPECT_EQ(mirn::filesize(a), 5u);
    EXPECT_EQ(mirn::file_mtime(a), 1000000000u);
    EXPECT_EQ(mirn_test::what_of([&] { mirn::filesize(root + "/none"); }), ":Error in 'filesize'");
    EXPECT_EQ(mirn_test::what_of([&] { mirn::file_mtime(root + "/none"); }), ":Error in 'file_mtime'");
    std::vector<std::string> found{"kept"};
    mirn::find_files(found, root + "/tmp/*.txt");
    EXPECT_EQ(found, (std::vector<std::string>{"kept", a, root + "/tmp/b.txt"}));
    mirn::find_files(found, root + "/tmp/*.none");
    EXPECT_EQ(found.size(), 3u);
    std::vector<std::string> dots;
    mirn::find_files(dots, root + "/tmp/.*");
    EXPECT_TRUE(dots.empty());
    const uint64_t before = static_cast<uint64_t>(::time(nullptr));
    mirn::touch(a);
    EXPECT_GE(mirn::file_mtime(a), before);
    mirn::touch(root + "/tmp/missing");
    EXPECT_FALSE(mirn_test::exists(root + "/tmp/missing"));
    *mirn::x_record_file_access = nullptr;
    g_app_accesses = nullptr;
    auto kind_of = [&](const std::string &path) {
        for (const auto &r : seen)
            if (r.path == path)
                return r.kind;
        return -1;
    };
    EXPECT_EQ(kind_of(root + "/tmp/*.txt"), mirn::access_inspect);
    EXPECT_EQ(kind_of(root + "/tmp/missing"), mirn::access_write);
    EXPECT_EQ(kind_of(root + "/none"), mirn::access_inspect);
}

TEST_F(FileHelpers, SharedUserFolderIsMadeGroupWritableOnce)
{
    const std::string shared = root + "/home/Shared";
    EXPECT_EQ(mirn::user_dir_common(), shared);
    struct stat st;
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    EXPECT_EQ(mirn::user_dir_common(), shared);
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u); // an existing folder is left alone
}

TEST(SmallHelpers, SeparatorsDisksMapLookupMd5AndProcessReader)
{
    std::string p = "a\\b\\c/d";
    mirn::fix_separators(p);
    EXPECT_EQ(p, "a/b/c/d");
    EXPECT_EQ(mirn::get_disks(), (std::set<std::string>{"/"}));
    EXPECT_TRUE(mirn::can_share_path("/anything"));
    std::map<std::string, std::string> m{{"k", "v"}};
    ASSERT_NE(xstd::take_r(m, "k"), nullptr);
    EXPECT_EQ(*xstd::take_r(m, "k"), "v");
    EXPECT_EQ(xstd::take_r(m, "x"), nullptr);
    mirn::netbuf split = mirn::netbuf::from_string("ab");
    split.append(mirn::netbuf::from_string("c"));
    EXPECT_EQ(mirn_test::unhex("900150983cd24fb0d6963f7d28e17f72"), mirn::get_md5(split));
    mirn::netbuf out;
    mirn::process::netbuf_reader(&out, "xyz", 3);
    mirn::process::netbuf_reader(&out, "!", 1);
    EXPECT_EQ(out.to_string(), "xyz!");
    CocoaInitializer keep;
    (void)keep;
}

TEST(NetbufWrite, OverwritesAcrossChunksAndStopsAtTheEnd)
{
    struct row {
        uint64_t offset;
        const char *data;
        bool ok;
        const char *after;
    };
    const row rows[] = {
        {0, "XY", true, "XYcdefgh"},
        {3, "XY", true, "abcXYfgh"}, // crosses from the first chunk into the second
        {4, "XYZW", true, "abcdXYZW"},
        {6, "XYZ", false, "abcdefXY"},
        {8, "X", false, "abcdefgh"},
        {2, "", false, "abcdefgh"},
    };
    for (const auto &r : rows) {
        mirn::netbuf b = mirn::netbuf::from_string("abcd");
        b.append(mirn::netbuf::from_string("efgh"));
        const mirn::netbuf shared(b);
        EXPECT_EQ(b.write(r.offset, r.data, static_cast<int>(std::strlen(r.data))), r.ok) << r.after;
        EXPECT_EQ(b.to_string(), r.after);
        EXPECT_EQ(shared.to_string(), "abcdefgh"); // a copy never changes
    }
}

TEST(XfileAdditions, WritelineAndNotOperator)
{
    const std::string dir = mirn_test::make_temp_dir("xfile");
    {
        mirn::xfile none(dir + "/missing/x", mirn::xfile::read_binary, false);
        EXPECT_TRUE(!none);
        mirn::xfile f(dir + "/lines", mirn::xfile::write_binary, true);
        EXPECT_FALSE(!f);
        f.writeline("one");
        f.writeline("");
        f.writeline("two");
    }
    EXPECT_EQ(mirn_test::read_file(dir + "/lines"), "one\n\ntwo\n");
    mirn_test::remove_temp_dir(dir);
}

TEST(TimeZone, AbbreviationFollowsTz)
{
    const char *saved = std::getenv("TZ");
    const std::string keep = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(mirn::tztime::current_system_timezone(false), "UTC");
    setenv("TZ", "EST5", 1);
    EXPECT_EQ(mirn::tztime::current_system_timezone(true), "EST");
    mirn::tztime_sys_init();
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    ::tzset();
}

TEST(LocalMask, MatchesTheInterfacesSubnets)
{
    EXPECT_EQ(mirn::find_local_mask(0x7f000001u), 0u); // loopback is skipped
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    uint32_t address = 0, mask = 0;
    std::vector<std::pair<uint32_t, uint32_t>> subnets;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask)
            continue;
        const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        const uint32_t m = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        if ((ip >> 24) == 127)
            continue;
        subnets.emplace_back(ip, m);
        if (address == 0) {
            address = ip;
            mask = m;
        }
    }
    freeifaddrs(list);
    // An address that no interface's subnet holds.
    uint32_t foreign = 0;
    for (uint32_t candidate : {0xC0000201u, 0xC6336401u, 0xCB007101u, 0x0B000001u, 0xDF000001u}) {
        bool inside = false;
        for (const auto &s : subnets)
            inside = inside || ((s.first ^ candidate) & s.second) == 0;
        if (!inside) {
            foreign = candidate;
            break;
        }
    }
    bool listed = false;
    for (const auto &nif : mirn::list_ipv4_interfaces())
        listed = listed || nif.address == address;
    if (address == 0)
        GTEST_SKIP() << "this machine has only loopback interfaces";
    EXPECT_TRUE(listed);
    EXPECT_EQ(mirn::find_local_mask(address), mask);
    // Another host of the same subnet, and an address outside every subnet.
    EXPECT_EQ(mirn::find_local_mask((address & mask) | (~mask & 1u)), mask);
    ASSERT_NE(foreign, 0u);
    EXPECT_EQ(mirn::find_local_mask(foreign), 0u);
}

} // namespace
