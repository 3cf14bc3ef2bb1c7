#include "../../tests/support/log_lines.h"
#include "driver_fixture.h"

#include "../key_map.h"
#include "../mac_driver.h"
#include "../mac_input.h"

#include <platform/dispatch/main_queue.h>

#include <thread>

namespace kvsc::mac {
namespace {

constexpr uint64_t shift = 0x20000, caps = 0x10000, option = 0x80000;

class KeyMap : public testing::driver_test {
protected:
    void SetUp() override
    {
        start();
        if (HasFatalFailure() || IsSkipped())
            return;
        key_map_forget_layouts();
    }
    void layout(const char *name) { ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), name}), 0); }
};

TEST_F(KeyMap, CharactersFindTheirKeysUnderUsAndGerman)
{
    struct row {
        char16_t unit;
        uint64_t request;
        uint16_t key;
        uint64_t flags;
    };
    layout("us");
    const row us[] = {
        {u'a', 0, 0, 0},
        {u'A', 0, 0, shift},          // Shift is found before any Caps Lock combination
        {u'A', caps, 0, caps},        // found under Caps Lock alone: the request stays
        {u'a', shift, 0, 0},          // Shift dropped when the unit needs none
        {u'z', 0, 6, 0},
        {u'/', 0, 44, 0},             // also the keypad's divide key: the lower code wins
        {u'!', 0, 18, shift},
        {u'\u00fc', 0, 0xFFFF, 0},    // no such key: the flags stay as requested
        {u'\u4e2d', shift, 0xFFFF, shift},
    };
    for (const row &r : us) {
        uint64_t flags = r.request;
        EXPECT_EQ(key_map(*x, r.unit, flags), r.key) << "us " << int(r.unit);
        EXPECT_EQ(flags, r.flags) << "us " << int(r.unit);
    }
    layout("de");
    const row de[] = {
        {u'y', 0, 6, 0},
        {u'z', 0, 16, 0},
        {u'\u00fc', 0, 33, 0},
        {u'@', 0, 12, option},
        {u'\u00b4', 0, 24, 0},  // the dead acute's own character
        {u'\u4e2d', 0, 0xFFFF, 0},
    };
    for (const row &r : de) {
        uint64_t flags = r.request;
        EXPECT_EQ(key_map(*x, r.unit, flags), r.key) << "de " << int(r.unit);
        EXPECT_EQ(flags, r.flags) << "de " << int(r.unit);
    }
    // Back to a layout scanned before: served from the cache.
    layout("us");
    uint64_t flags = 0;
    EXPECT_EQ(key_map(*x, u'y', flags), 16);
}

TEST_F(KeyMap, TranslateComposesDeadKeysWithTheNextKey)
{
    layout("de");
    uint32_t dead = 0;
    char16_t out = 0;
    EXPECT_FALSE(keys::translate(*x, 24, 0, dead, true, out));
    EXPECT_TRUE(keys::translate(*x, 14, 0, dead, true, out));
    EXPECT_EQ(out, u'é');
    // Bits 16 to 23 carry the layout modifier state: 0x02 is Shift.
    EXPECT_TRUE(keys::translate(*x, 6, uint64_t(0x02) << 16, dead, true, out));
    EXPECT_EQ(out, u'Y');
    EXPECT_FALSE(keys::translate(*x, 52, 0, dead, true, out));
}

TEST(KeysymTable, UsPositionsAndSpecialKeys)
{
    const std::pair<uint32_t, uint16_t> rows[] = {
        {'a', 0}, {'A', 0}, {'!', 18}, {'@', 19}, {'"', 39}, {'~', 50}, {0x19, 48}, {0xff0d, 36},
        {0xffff, 117}, {0xff08, 51}, {0xffb7, 89}, {0xffb8, 91}, {0xffbe, 122}, {0xffc9, 111},
        {0xff14, 107}, {0xff63, 114}, {0x1000041, 0}, {0xfe50, 0xFFFF}, {0xffe1, 0xFFFF},
    };
    for (const auto &[sym, key] : rows)
        EXPECT_EQ(keysym_to_virtual_key(sym), key) << std::hex << sym;
}

TEST_F(KeyMap, KeyEventsRunOnTheMainQueueAndRealiseModifiers)
{
    layout("us");
    mirn::refc_obj<mac_driver> d(new mac_driver([](std::function<void()>) {}));
    d->open_device("");
    platform::dispatch::main_queue &q = platform::dispatch::main_queue::get();
    std::atomic<int> step{0};
    unsigned held_during = 0, after_release = 0, after_char = 0;
    std::thread encoder([&] {
        d->key_event(1, 0, 0xFFE1);  // Shift_L down
        held_during = x->modifiers();
        d->key_event(0, 0, 0xFFE1);
        after_release = x->modifiers();
        d->key_event(1, 1, u'A');    // presses Shift around the key
        after_char = x->modifiers();
        d->key_event(1, 0, 0xFFE5);  // the viewer's Caps Lock is ignored
        step = 1;
        q.quit();
    });
    q.run();
    encoder.join();
    EXPECT_EQ(step.load(), 1);
    EXPECT_EQ(held_during & 1, 1u);
    EXPECT_EQ(after_release & 1, 0u);
    EXPECT_EQ(after_char & 3, 0u);
}

TEST_F(KeyMap, KeystrokeLogLinesNameNoKeyCodeOrCharacter)
{
    layout("de");
    mirn::refc_obj<mac_driver> d(new mac_driver([](std::function<void()>) {}));
    d->open_device("");
    uint64_t flags = 0;
    key_map(*x, u'a', flags);  // the layout's scan logs counts of its own
    platform::dispatch::main_queue &q = platform::dispatch::main_queue::get();
    std::vector<std::string> lines;
    {
        kvsc_test::log_lines log;
        std::thread encoder([&] {
            d->key_event(1, 0, 'q');      // a keysym: virtual key 12, keycode 24
            d->key_event(0, 0, 'q');
            d->key_event(1, 1, 0xFC);     // ü as a character: virtual key 33, keycode 34
            d->key_event(1, 1, 0x4E2D);   // no key types it
            d->key_event(1, 0, 0xFE52);   // a keysym without a position
            d->key_event(1, 1, 0xD834);   // not a character
            q.quit();
        });
        q.run();
        encoder.join();
        uint32_t dead = 0;
        char16_t out = 0;
        keys::translate(*x, 24, 0, dead, true, out);  // the dead acute, then e: é
        keys::translate(*x, 14, 0, dead, true, out);
        EXPECT_EQ(out, u'\u00e9');
        lines = log.lines();
    }
    // Each event was logged, with its method, direction and whether it mapped.
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    for (const char *logged : {"type:0 pressed:down", "type:0 pressed:up", "type:1 pressed:down", "unicode not found",
                               "no mapping for key", "utf16 not found", "key down:1 mapped", "translate layout, down, "
                               "mapped"})
        EXPECT_NE(all.find(logged), std::string::npos) << logged << "\n" << all;
    // No key in any form: keysyms, characters, virtual keys and keycodes, in
    // hexadecimal or decimal.
    const std::set<std::string> forbidden = {
        "q", "Q", "71", "0x71", "113", "12", "0xc", "24", "18", "fc", "FC", "0xfc", "252", "33", "0x21", "34",
        "4e2d", "4E2D", "20013", "fe52", "FE52", "65106", "d834", "D834", "55348", "14", "0xe", "e9", "E9", "233",
        "26", "21"};
    for (const std::string &line : lines) {
        for (const std::string &word : kvsc_test::words_of(line))
            EXPECT_EQ(forbidden.count(word), 0u) << word << " in " << line;
        for (const char *character : {"\u00fc", "\u4e2d", "\u00e9", "\u00b4"})
            EXPECT_EQ(line.find(character), std::string::npos) << line;
    }
}

} // namespace
} // namespace kvsc::mac
