// The frame every built-in plug-in shares: information documents of their
// fixed packed sizes, registration through the host, and the live-object
// counters back at their start once a session's objects are gone.
#include "back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/chat/chat_plugin.h>

#include <gtest/gtest.h>

namespace {

using element = qeljson::element;

element unpacked(plugin_abi::info_function f, int32_t *size)
{
    const void *block = f(size);
    mirn::netbuf b = mirn::netbuf::from_string(std::string(static_cast<const char *>(block), size_t(*size)));
    element e;
    e.pop(b, false);
    return e;
}

TEST(BuiltinFrame, InfoDocumentsHaveTheirFixedPackedSizes)
{
    builtin_test::start_layer();
    struct row {
        const char *name;
        plugin_abi::info_function f;
        int32_t size;
    };
    const row rows[] = {
        {"main", &qel_light::plugin_main::info_packet, 291},
        {"recording", &plugin_recording::info_packet, 1084},
        {"sysinfo", &plugin_sysinfo::info_packet, 330},
        {"port_forward", &plugin_port_forward::info_packet, 1056},
        {"file_transfer", &plugin_file_transfer::info_packet, 703},
    };
    for (const row &r : rows) {
        int32_t size = 0;
        const element e = unpacked(r.f, &size);
        EXPECT_EQ(size, r.size) << r.name;
        EXPECT_EQ(e.c_get_value_auto("info.name", nullptr, ""), r.name);
        EXPECT_EQ(e.c_get_value_auto("features_root", nullptr, ""), "light_v2") << r.name;
        ASSERT_NE(e.c_get("settings"), nullptr) << r.name;
        ASSERT_NE(e.c_get("features"), nullptr) << r.name;
        if (std::string(r.name) != "main") {
            EXPECT_EQ(e.c_get_value_auto("info.interface", nullptr, ""), "126") << r.name;
        }
    }
}

TEST(BuiltinFrame, RegistrationPublishesCountersOnceAndASecondCallIsRefused)
{
    builtin_test::start_layer();
    register_chat_plugin();
    register_recording_plugin();
    register_chat_plugin(); // refused by the host; the first stays
    int chats = 0, recordings = 0;
    for (const auto &[name, factory] : plugin::init_impl()->factories()) {
        chats += name == "chat";
        recordings += name == "recording";
    }
    EXPECT_EQ(chats, 1);
    EXPECT_EQ(recordings, 1);
    const element counters = plugin::init_impl()->counters();
    for (const char *name : {"chat_common_count", "chat_socket_count", "chat_session_count", "chat_options_count",
                             "recording_socket_count", "recording_session_count", "recording_options_count",
                             "recording_remote_host_notify_count"})
        EXPECT_NE(counters.c_get(name), nullptr) << name;
}

TEST(BuiltinFrame, CountersReturnToTheirStartAfterASession)
{
    builtin_test::start_layer();
    const int32_t before[] = {plugin_chat::g_chat_common_count, plugin_chat::g_chat_socket_count,
                              plugin_chat::g_chat_session_count, plugin_chat::g_chat_options_count};
    {
        builtin_test::back_to_back b(&plugin_chat::make_session, "frame_counters", "");
        ASSERT_TRUE(b.negotiate());
        b.activate();
        EXPECT_GT(plugin_chat::g_chat_socket_count.load(), before[1]);
        b.close();
    }
    const int32_t after[] = {plugin_chat::g_chat_common_count, plugin_chat::g_chat_socket_count,
                             plugin_chat::g_chat_session_count, plugin_chat::g_chat_options_count};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after[i], before[i]) << i;
}

} // namespace
