/*
 * Exercises the keyboard layer against a private X server whose layout is switched with setxkbmap.
 * A layout object is fetched from the connection and asked to translate virtual keys, with the
 * dead-key state held by the caller and passed from one call to the next. The last test uses two
 * connections: one injects keys and paints, the other must notice this without losing events that
 * belong to pump(). The server has to be started and its display exported before a connection
 * opens.
 */
#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_keyboard.h>

#include <gtest/gtest.h>

using platform::display::connection;
using platform::display::keyboard_layout;

namespace {

// `dead` goes in and out, so a key typed here can arm the state that the next call composes with.
std::u16string type(const keyboard_layout &layout, uint16_t vk, uint32_t mods, uint32_t &dead)
{
    char16_t out[4];
    const int n = layout.translate(vk, mods, true, dead, out, 4);
    return std::u16string(out, size_t(n));
}

TEST(X11Keyboard, KeysTypeByPositionUnderUsAndGerman)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 640, 480);
    server.export_display();
    ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), "us"}), 0);
    connection x(server.display().c_str());
    auto us = keyboard_layout::current(x);
    EXPECT_EQ(us->id(), "us");
    EXPECT_NE(us->keycode(0), 0u);
    struct row {
        uint16_t vk;
        uint32_t mods;
        std::u16string us, de;
    };
    // Positions 6 and 16 swap y and z between the layouts, option is checked to reach the German
    // third level (@), and 52 has no key name, so it types nothing.
    const row rows[] = {
        {0, 0, u"a", u"a"},
        {0, keyboard_layout::shift, u"A", u"A"},
        {0, keyboard_layout::caps_lock, u"A", u"A"},
        {0, keyboard_layout::command, u"a", u"a"},
        {0, keyboard_layout::control, u"\x01", u"\x01"},
        {6, 0, u"z", u"y"},
        {16, 0, u"y", u"z"},
        {33, 0, u"[", u"ü"},
        {18, keyboard_layout::shift, u"!", u"!"},
        {12, keyboard_layout::option, u"q", u"@"},
        {49, 0, u" ", u" "},
        {52, 0, u"", u""},
    };
    // One state runs through both tables without a reset: a row that armed it would change what
    // the next row types.
    uint32_t dead = 0;
    for (const row &r : rows)
        EXPECT_EQ(type(*us, r.vk, r.mods, dead), r.us) << "vk " << r.vk << " mods " << r.mods;

    // The switch happens in the server, so the layout has to be fetched again; `us` was taken
    // before it.
    ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), "de"}), 0);
    auto de = keyboard_layout::current(x);
    EXPECT_EQ(de->id(), "de");
    for (const row &r : rows)
        EXPECT_EQ(type(*de, r.vk, r.mods, dead), r.de) << "vk " << r.vk << " mods " << r.mods;

    // The German acute accent (right of ß) is dead: alone it types nothing
    // and arms the state; e then composes, space gives the accent itself.
    dead = 0;
    EXPECT_EQ(type(*de, 24, 0, dead), u"");
    EXPECT_NE(dead, 0u);
    EXPECT_EQ(type(*de, 14, 0, dead), u"é");
    EXPECT_EQ(dead, 0u);
    // The é used up the state, so the accent is pressed again before space.
    type(*de, 24, 0, dead);
    EXPECT_EQ(type(*de, 49, 0, dead), u"\u00b4");
    // Without dead-key processing the key leaves its keysym for the caller.
    char16_t out[4];
    dead = 0;
    EXPECT_EQ(de->translate(24, 0, false, dead, out, 4), 0);
    EXPECT_NE(dead, 0u);
}

TEST(X11Keyboard, VirtualKeyNamesCoverLettersAndModifiers)
{
    EXPECT_STREQ(platform::display::xkb_name_for_virtual_key(0), "AC01");
    EXPECT_STREQ(platform::display::xkb_name_for_virtual_key(56), "LFSH");
    EXPECT_EQ(platform::display::xkb_name_for_virtual_key(52), nullptr);
    EXPECT_EQ(platform::display::compose_dead_key(0xfe57, u'u'), u'ü');
    EXPECT_EQ(platform::display::compose_dead_key(0xfe57, u'x'), 0u);
}

} // namespace

// Waits on the connection's events until `done` holds, for up to 5 s.
template <class F>
bool eventually(connection &x, F done)
{
    for (int i = 0; i < 100; ++i) {
        if (done())
            return true;
        // The condition is tested before each wait, so one that already holds returns at once.
        x.wait(50);
    }
    return done();
}

TEST(X11Keyboard, AWatchedKeyboardFollowsOtherClientsAndLeavesOtherEventsQueued)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 640, 480);
    server.export_display();
    ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), "us"}), 0);
    connection watched(server.display().c_str()), other(server.display().c_str());
    watched.watch_damage();
    watched.watch_keyboard();
    EXPECT_FALSE(watched.caps_lock());
    EXPECT_EQ(platform::display::keyboard_layout_id(watched), "us");
    const uint64_t before = watched.keyboard_changes();

    const unsigned caps = other.keycode_for_name("CAPS");
    ASSERT_NE(caps, 0u);
    // A full press and release toggles the lock: the first call turns it on, the second off, the
    // third on again.
    auto press_caps = [&] {
        other.fake_key(caps, true);
        other.fake_key(caps, false);
        other.sync();
    };
    press_caps();
    EXPECT_TRUE(eventually(watched, [&] { return watched.caps_lock(); }));
    press_caps();
    EXPECT_TRUE(eventually(watched, [&] { return !watched.caps_lock(); }));

    ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), "de"}), 0);
    EXPECT_TRUE(eventually(watched, [&] { return platform::display::keyboard_layout_id(watched) == "de"; }));
    EXPECT_GT(watched.keyboard_changes(), before);
    EXPECT_EQ(keyboard_layout::current(watched)->id(), "de");

    // Damage queued behind keyboard events stays for pump().
    platform::display::event_batch batch;
    // Takes out the damage seen so far, so that what the last pump() finds can only come from the
    // colour change below.
    watched.pump(batch);
    batch = {};
    other.set_root_colour(0x404040);
    other.sync();
    press_caps();
    watched.sync();
    EXPECT_TRUE(watched.caps_lock());
    watched.pump(batch);
    EXPECT_FALSE(batch.damage.empty());
}
