// The Wi-Fi network's name: the kernel's netlink replies as bytes, the
// dynamic store's record of a joined wireless device, and the query on this
// machine's own interfaces.
#include <platform/sysconfig/dynamic_store.h>
#include <platform/sysconfig/wifi_ssid.h>

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes attribute(uint16_t type, const std::string &value)
{
    bytes out(NLA_HDRLEN + NLA_ALIGN(value.size()), 0);
    nlattr a{uint16_t(NLA_HDRLEN + value.size()), type};
    std::memcpy(out.data(), &a, sizeof a);
    std::memcpy(out.data() + NLA_HDRLEN, value.data(), value.size());
    return out;
}

bytes message(uint16_t type, const bytes &attributes)
{
    bytes out(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(out.size() + attributes.size());
    h.nlmsg_type = type;
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

constexpr uint16_t nl80211 = 0x1c;

TEST(WifiSsid, FamilyIdFromTheControllersReply)
{
    const struct {
        const char *what;
        bytes reply;
        uint16_t id;
    } cases[] = {
        {"name then id",
         message(GENL_ID_CTRL, attribute(CTRL_ATTR_FAMILY_NAME, std::string("nl80211\0", 8)) +
                                   attribute(CTRL_ATTR_FAMILY_ID, u16(nl80211))),
         nl80211},
        {"no id attribute", message(GENL_ID_CTRL, attribute(CTRL_ATTR_FAMILY_NAME, "nl80211")), 0},
        {"id attribute too short", message(GENL_ID_CTRL, attribute(CTRL_ATTR_FAMILY_ID, "\x1c")), 0},
        {"a message of another type", message(0x42, attribute(CTRL_ATTR_FAMILY_ID, u16(nl80211))), 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::sysconfig::genl_family_id(c.reply.data(), c.reply.size()), c.id) << c.what;
}

TEST(WifiSsid, SsidFromTheInterfaceRecordAndBrokenRepliesGiveNone)
{
    const bytes joined = message(nl80211, attribute(NL80211_ATTR_IFINDEX, u32(3)) +
                                              attribute(NL80211_ATTR_IFNAME, std::string("wlan0\0", 6)) +
                                              attribute(NL80211_ATTR_SSID, "home net"));
    bytes overlong = joined;
    // The last attribute claims more bytes than the reply holds.
    overlong.resize(overlong.size() - 4);
    nlmsghdr h{};
    std::memcpy(&h, overlong.data(), sizeof h);
    h.nlmsg_len = uint32_t(overlong.size());
    std::memcpy(overlong.data(), &h, sizeof h);
    bytes message_too_long = joined;
    h.nlmsg_len = uint32_t(joined.size() + 64);
    std::memcpy(message_too_long.data(), &h, sizeof h);

    const struct {
        const char *what;
        bytes reply;
        std::string ssid;
    } cases[] = {
        {"joined", joined, "home net"},
        {"after another family's message", message(0x42, attribute(NL80211_ATTR_SSID, "other")) + joined, "home net"},
        {"not joined", message(nl80211, attribute(NL80211_ATTR_IFINDEX, u32(3))), ""},
        {"control bytes", message(nl80211, attribute(NL80211_ATTR_SSID, std::string("a\nb\0c", 5))), "a?b?c"},
        {"longer than a name can be", message(nl80211, attribute(NL80211_ATTR_SSID, std::string(40, 'x'))),
         std::string(32, 'x')},
        {"attribute past the end", overlong, ""},
        {"message past the end", message_too_long, ""},
        {"header only", bytes(joined.begin(), joined.begin() + NLMSG_HDRLEN), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::sysconfig::nl80211_ssid(c.reply.data(), c.reply.size(), nl80211), c.ssid) << c.what;
}

TEST(WifiSsid, TheStoreGivesTheNameOfAJoinedWirelessDeviceOnly)
{
    platform::sysconfig::dynamic_store store({{"wl0", 3, 1, true, "up", {}}, {"wl1", 4, 1, true, "up", {}},
                                              {"en0", 2, 1, false, "up", {}}},
                                             {{"wl0", "home net"}, {"en0", "stray"}});
    const struct {
        const char *key, *value;
    } rows[] = {
        {"State:/Network/Interface/wl0/AirPort", R"({"Power Status":1,"SSID_STR":"home net"})"},
        {"State:/Network/Interface/wl1/AirPort", R"({"Power Status":1})"},
    };
    qeljson::element wired;
    EXPECT_FALSE(store.copy_value("State:/Network/Interface/en0/AirPort", wired));
    for (const auto &r : rows) {
        qeljson::element e;
        ASSERT_TRUE(store.copy_value(r.key, e)) << r.key;
        EXPECT_EQ(e.to_javascript(), r.value) << r.key;
    }
}

// This machine's kernel: a device that is not wireless (and one that does
// not exist) has no network name, whatever the machine's radios.
TEST(WifiSsid, TheKernelNamesNoNetworkForADeviceThatIsNotWireless)
{
    EXPECT_EQ(platform::sysconfig::wifi_ssid("lo", 1), "");
    EXPECT_EQ(platform::sysconfig::wifi_ssid("no-such-if0", 1 << 30), "");
    EXPECT_EQ(platform::sysconfig::wifi_ssid("", 0), "");
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/net")) {
        const std::string name = entry.path().filename();
        if (std::filesystem::exists(entry.path() / "wireless") || std::filesystem::exists(entry.path() / "phy80211"))
            continue;
        int index = 0;
        std::ifstream(entry.path() / "ifindex") >> index;
        EXPECT_EQ(platform::sysconfig::wifi_ssid(name, index), "") << name;
    }
}

} // namespace
