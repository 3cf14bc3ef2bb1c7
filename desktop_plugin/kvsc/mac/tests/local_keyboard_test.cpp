#include "driver_fixture.h"

#include "../local_keyboard.h"


namespace kvsc::mac {
namespace {

class LocalKeyboard : public testing::driver_test {
protected:
    void SetUp() override
    {
        start();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), "de"}), 0);
        keyboard = x11_local_keyboard(std::make_shared<platform::display::connection>(server.display().c_str()));
    }
    void TearDown() override
    {
        keyboard = {};
        driver_test::TearDown();
    }
    void hold(const char *name, bool down)
    {
        x->fake_key(x->keycode_for_name(name), down);
        x->sync();
    }
    local_keyboard keyboard;
};

TEST_F(LocalKeyboard, DeadKeysComposeWithTheServersLayoutAndEventFlags)
{
    constexpr uint64_t shift = 0x20000, option = 0x80000, control = 0x40000;
    struct step {
        uint16_t vk;
        uint64_t flags;
        bool down;
        bool typed;
        char16_t out;
    };
    const step steps[] = {
        {24, 0, true, false, 0},           // dead acute arms
        {24, 0, false, false, 0},          // its release keeps it armed
        {14, 0, true, true, u'\u00e9'},    // e composes é
        {6, shift, true, true, u'Y'},      // Shift selects the second level: German Y
        {12, option, true, true, u'@'},    // Option selects AltGr's level
        {6, control, true, true, 0x19},    // Control makes a control character, not Caps Lock
    };
    uint32_t dead = 0;
    for (const step &s : steps) {
        char16_t out = 0;
        EXPECT_EQ(keyboard.translate(s.vk, s.flags, dead, s.down, out), s.typed) << s.vk;
        if (s.typed) {
            EXPECT_EQ(out, s.out) << s.vk;
        }
    }
}

TEST_F(LocalKeyboard, DeviceFlagsTellWhichOptionIsHeld)
{
    struct held {
        const char *key;
        uint64_t flags;
    };
    const held cases[] = {{nullptr, 0}, {"RALT", 0x40}, {"LALT", 0x20}, {"LFSH", 0x2}};
    for (const held &c : cases) {
        if (c.key)
            hold(c.key, true);
        EXPECT_EQ(keyboard.device_flags(), c.flags) << (c.key ? c.key : "none");
        if (c.key)
            hold(c.key, false);
    }
}

} // namespace
} // namespace kvsc::mac
