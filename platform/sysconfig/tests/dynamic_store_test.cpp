// The dynamic store's network keys over an interface folder under the
// system root.
#include <platform/sysconfig/dynamic_store.h>

#include <mirn-rpt/core/system_root.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

std::string json(const platform::sysconfig::dynamic_store &s, const std::string &key)
{
    qeljson::element e;
    return s.copy_value(key, e) ? e.to_javascript() : "missing";
}

TEST(DynamicStore, NetworkKeysFromTheInterfaceFolder)
{
    const std::string dir = mirn_test::make_temp_dir("store-root");
    const char *old = std::getenv("QEL_SYSTEM_ROOT");
    const std::string saved = old ? old : "";
    ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    std::string net = dir;
    for (const char *part : {"/sys", "/class", "/net"})
        ::mkdir((net += part).c_str(), 0755);
    auto iface = [&](const std::string &name, const std::map<std::string, std::string> &files, bool wireless) {
        ::mkdir((net + "/" + name).c_str(), 0755);
        if (wireless)
            ::mkdir((net + "/" + name + "/wireless").c_str(), 0755);
        for (const auto &[f, v] : files)
            std::ofstream(net + "/" + name + "/" + f) << v << "\n";
    };
    iface("lo", {{"type", "772"}, {"ifindex", "1"}, {"operstate", "unknown"}}, false);
    iface("qwl0", {{"type", "1"}, {"ifindex", "3"}, {"operstate", "down"}}, true);
    iface("qen0", {{"type", "1"}, {"ifindex", "2"}, {"operstate", "up"}}, false);
    iface("qppp0", {{"type", "512"}, {"ifindex", "4"}}, false);
    auto store = platform::sysconfig::dynamic_store::create("MirnSysmon");
    ::setenv("QEL_SYSTEM_ROOT", saved.c_str(), 1);
    mirn_test::remove_temp_dir(dir);
    ASSERT_TRUE(store);
    struct row {
        std::string key, value;
    } rows[] = {
        {"Setup:/Network/Global/IPv4", R"({"ServiceOrder":["qen0","qwl0","qppp0"]})"},
        {"Setup:/Network/Service/qen0/Interface",
         R"({"DeviceName":"qen0","Hardware":"Ethernet","Type":"Ethernet","UserDefinedName":"Ethernet"})"},
        {"Setup:/Network/Service/qwl0/Interface",
         R"({"DeviceName":"qwl0","Hardware":"AirPort","Type":"Ethernet","UserDefinedName":"Wi-Fi"})"},
        {"Setup:/Network/Service/qppp0/Interface", R"({"DeviceName":"qppp0","Type":"PPP","UserDefinedName":"qppp0"})"},
        {"Setup:/Network/Service/lo/Interface", "missing"},
        {"State:/Network/Interface/qen0/Link", R"({"Active":1})"},
        {"State:/Network/Interface/qwl0/Link", R"({"Active":0})"},
        {"State:/Network/Interface/qppp0/Link", "missing"},
        {"State:/Network/Interface/qwl0/AirPort", R"({"Power Status":0})"},
        {"State:/Network/Interface/qen0/AirPort", "missing"},
        {"State:/Network/Interface/qen0/IPv4", "missing"},
        {"State:/Network/Service/qen0/IPv4", "missing"},
        {"State:/Network/Interface/a/b/Link", "missing"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(json(*store, r.key), r.value) << r.key;
}

TEST(DynamicStore, AddressesAnswerTheIpv4Keys)
{
    platform::sysconfig::dynamic_store store({{"en0", 2, 1, false, "up", {"10.0.0.2", "10.0.0.3"}}});
    EXPECT_EQ(json(store, "State:/Network/Interface/en0/IPv4"), R"({"Addresses":["10.0.0.2","10.0.0.3"]})");
    EXPECT_EQ(json(store, "State:/Network/Service/en0/IPv4"), R"({"InterfaceName":"en0"})");
}

TEST(DynamicStore, NoInterfaceFolderIsNoSession)
{
    const char *old = std::getenv("QEL_SYSTEM_ROOT");
    const std::string saved = old ? old : "";
    ::setenv("QEL_SYSTEM_ROOT", "/nonexistent-store-root", 1);
    EXPECT_FALSE(platform::sysconfig::dynamic_store::create("MirnSysmon"));
    ::setenv("QEL_SYSTEM_ROOT", saved.c_str(), 1);
}

} // namespace
