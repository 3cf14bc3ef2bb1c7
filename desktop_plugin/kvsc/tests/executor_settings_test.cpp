#include "hex.h"

#include <kvsc/encoder_settings.h>
#include <kvsc/protocol_log.h>
#include <kvsc/thread_executor.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace kvsc;
using kvsc_test::hex;
using kvsc_test::unhex;

namespace {

// Collects what tasks record and wakes the test when enough arrived.
struct recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    void add(int v)
    {
        std::lock_guard<std::mutex> l(m);
        order.push_back(v);
        cv.notify_all();
    }
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return order.size() >= n; });
    }
};

bool wait_until(const std::function<bool()> &done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(ExecutorTest, RunsInOrderSurvivesThrowsAndRefusesAfterStop)
{
    const int live_before = thread_executor::live_count();
    recorder r;
    {
        executor_handle ex = make_thread_executor();
        for (int i = 0; i < 50; ++i) {
            ex->post([&r, i] {
                if (i == 10)
                    throw mirn::exception("task failed");
                if (i == 11)
                    throw std::runtime_error("other");
                r.add(i);
            });
        }
        ASSERT_TRUE(r.wait(48));
        std::vector<int> expect;
        for (int i = 0; i < 50; ++i)
            if (i != 10 && i != 11)
                expect.push_back(i);
        EXPECT_EQ(r.order, expect);

        // Tasks queued before stop still run; a post after it throws and
        // releases its context at once.
        ex->post([&r] { r.add(100); });
        stop_thread_executor(ex);
        bool released = false;
        try {
            ex->execute([](void *) {}, [](void *c) { *static_cast<bool *>(c) = true; }, &released);
            FAIL() << "execute after stop";
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), mirn::exception::function("execute").description());
        }
        EXPECT_TRUE(released);
        ASSERT_TRUE(r.wait(49));
        EXPECT_EQ(r.order.back(), 100);
    }
    // Freed once both the handle and the thread have let go.
    EXPECT_TRUE(wait_until([&] { return thread_executor::live_count() == live_before; }));
}

TEST(ProtocolLogTest, MaskIsDecimalAndChannelsFollowBits)
{
    EXPECT_EQ(parse_protocol_log_mask("5"), 5u);
    EXPECT_EQ(parse_protocol_log_mask("0x20"), 0u);
    EXPECT_EQ(parse_protocol_log_mask(""), 0u);
    EXPECT_EQ(parse_protocol_log_mask("12abc"), 12u);
    EXPECT_EQ(protocol_log_channels(5), "encoder decoder");
    EXPECT_EQ(protocol_log_channels(0x2000000 | 0x1000), "clipboard encoder_raw_kbd");
    EXPECT_EQ(protocol_log_channels(0), "");
    // Channels test the mask itself.
    const uint32_t saved = protocol_log_mask();
    set_protocol_log_mask_for_test(0x4);
    EXPECT_TRUE(protocol_log_on(log_bit::decoder));
    EXPECT_FALSE(protocol_log_on(log_bit::encoder));
    set_protocol_log_mask_for_test(saved);
}

TEST(EncoderSettingsTest, DriverNames)
{
    EXPECT_EQ(desktop_driver_type_to_string(0), "auto");
    EXPECT_EQ(desktop_driver_type_to_string(6), "stream");
    EXPECT_EQ(desktop_driver_type_to_string(8), "");
    const struct {
        const char *text;
        uint32_t type;
    } cases[] = {{"6", 6}, {"stream", 6}, {"snapshot", 7}, {"poll", 1}, {"0", 0}, {"9", 0},
                 {"-1", 0}, {"auto", 0}, {"", 0}, {"7", 7}};
    for (const auto &c : cases)
        EXPECT_EQ(desktop_driver_type_from_string(c.text), c.type) << c.text;
}

TEST(EncoderSettingsTest, PacketFormIsGoldenAndRoundTrips)
{
    mirn::netbuf p;
    encoder_settings_push(p, encoder_settings{});
    EXPECT_EQ(hex(p.to_string()),
              "00 0a 01 02 01 00 00 01 81 00 00 "
              "00 46 01 01 46 02 01 46 03 01 46 05 01 46 06 01 46 0a 01 54 0b 01 54 0c 01 54 0d 01 46 "
              "14 01 46 15 01 46 16 01 46 1e 01 46 1f 01 54 28 01 46 10 01");

    encoder_settings s;
    s.control_keyboard = s.control_mouse = true;
    s.disable_aero = false;
    s.disable_hwacc = true;
    s.swap_mouse23_buttons = true;
    s.select_monitor = 1;
    s.select_window = 0x123456789ULL;
    s.select_region = 0xFFFF000A00140001ULL;
    s.value2 = -3;
    s.whiteboard_timeout = 30;
    s.whiteboard_file = "/tmp/pointer.png";
    s.value64 = 99;
    s.black_screen = "black";
    s.desktop_driver = 7;
    mirn::netbuf q;
    encoder_settings_push(q, s);
    encoder_settings back;
    encoder_settings_pop(q, back);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(back.value64, 0u);  // not carried
    back.value64 = 99;
    EXPECT_EQ(back, s);

    // A map without entry 31 reads unnamed flag 14 as false.
    std::string without31 = p.to_string();
    const std::string entry31 = unhex("1f 01 54");
    const size_t at = without31.find(entry31);
    ASSERT_NE(at, std::string::npos);
    without31.erase(at, entry31.size());
    without31[without31.size() - 2] = 0x0f;  // 15 entries
    mirn::netbuf r = mirn::netbuf::from_string(without31);
    encoder_settings popped;
    encoder_settings_pop(r, popped);
    EXPECT_FALSE(popped.flag14);
    EXPECT_TRUE(popped.disable_background);
}

TEST(EncoderSettingsTest, UnlikeDiffersInEveryComparedField)
{
    const encoder_settings s;
    const encoder_settings u = settings_unlike(s);
    EXPECT_NE(u.control_keyboard, s.control_keyboard);
    EXPECT_NE(u.disable_background, s.disable_background);
    EXPECT_NE(u.swap_mouse23_buttons, s.swap_mouse23_buttons);
    EXPECT_EQ(u.flag14, s.flag14);
    EXPECT_EQ(u.select_monitor, -2);
    EXPECT_EQ(u.select_window, ~0ULL);
    EXPECT_EQ(u.select_region, ~0ULL);
    EXPECT_EQ(u.value2, 1);
    EXPECT_EQ(u.whiteboard_timeout, 9);
    EXPECT_EQ(u.whiteboard_file, ".obsolete");
    EXPECT_EQ(u.black_screen, s.black_screen);
    EXPECT_EQ(u.desktop_driver, s.desktop_driver);
}

TEST(EncoderSettingsTest, RectanglesPopInReverse)
{
    mirn::netbuf p;
    rect_push(p, mirn_abi::Rect{-5, 7, 1920, 1080});
    EXPECT_EQ(hex(p.to_string()), "05 81 07 01 80 07 02 38 04 02");
    mirn_abi::Rect r;
    rect_pop(p, r);
    EXPECT_EQ(r, (mirn_abi::Rect{-5, 7, 1920, 1080}));
    EXPECT_TRUE(p.empty());
    mirn::netbuf short_packet = mirn::netbuf::from_string(unhex("05 81"));
    EXPECT_THROW(rect_pop(short_packet, r), mirn::exception);
}

TEST(ProtocolLogTest, InitReadsTheVariableOnce)
{
    setenv("QEL_KVSC_DEBUG", "5", 1);
    init_protocol_log();
    setenv("QEL_KVSC_DEBUG", "4095", 1);
    init_protocol_log();
    unsetenv("QEL_KVSC_DEBUG");
    EXPECT_EQ(protocol_log_mask(), 5u);
}
