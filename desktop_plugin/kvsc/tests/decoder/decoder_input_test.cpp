/*
 * Checks how host input becomes client messages, and what the decoder's statistics and keyboard
 * log report. The input tests are tables: events go in through the interface the transport was
 * given, and the text lines from client_messages() are compared. A new viewer for each case keeps
 * held keys, buttons and modes from leaking into the next. The statistics tests feed samples with
 * chosen times, run a live decoder, or replace the clock. The keyboard layout, the log mask and
 * the clock are shared by the whole process, so a test that changes one has to put it back.
 */
#include "decoder_fixture.h"
#include "../support/log_lines.h"

#include <kvsc/decoder_input.h>
#include <kvsc/decoder_stats.h>
#include <kvsc/protocol_log.h>
#include <kvsc/zrle.h>
#include <kvsc/zstream.h>

#include <mirn-rpt/core/host_hooks.h>

#include <atomic>

#include <mirn-rpt/core/exception.h>

using namespace kvsc;
using namespace decoder_test;

namespace {

struct qt_input {
    int32_t type;
    int32_t key;
    uint32_t modifiers;
    uint32_t text;
    // Last and with a default, so that only the dead-key rows need to name a native key.
    int32_t native = -1;
};

constexpr uint32_t S = qt::shift_modifier, C = qt::control_modifier, A = qt::alt_modifier;
constexpr int32_t P = qt::key_press, R = qt::key_release, unknown = qt::key_unknown;
constexpr int32_t focus_loss = -1;  // not a Qt type: the window loses the focus
// The test layout: native key 0x27 is a dead acute, 0x0E types e (é after
// the acute).
constexpr int32_t dead_acute = 0x27, e_key = 0x0E;

// A viewer past its handshake whose server announced Unicode keys (or not)
// and the given encoder flags.
struct input_viewer : viewer {
    input_viewer(bool unicode, uint32_t encoder_flags)
    {
        // The rectangle's x announces Unicode keys and its width carries the encoder flags. With
        // neither wanted nothing is sent, which leaves the decoder with a server that never
        // announced anything.
        if (unicode || encoder_flags)
            update({header(unicode ? 1 : 0, 0, int32_t(encoder_flags), 0, encoding::unicode_keys)});
        t.take();
    }
    // Plays the events in order and returns only what they caused, since the constructor has
    // emptied the record. Actions such as ctrl_alt_del and win_lock go through key_event() like
    // ordinary keys.
    std::vector<std::string> run(const std::vector<qt_input> &events)
    {
        for (const auto &e : events) {
            // The marker is no event type for the decoder; it is turned into the focus call here
            // so that a table row can place it between keys.
            if (e.type == focus_loss)
                t.input->set_focus(false);
            else
                t.input->key_event(e.type, e.key, e.modifiers, e.text, 0, e.native);
        }
        return client_messages(t.take());
    }
};

// Installs the test layout for the whole process and an empty one at the end. It is declared
// before the viewer in each test and therefore outlives it.
struct layout_scope {
    explicit layout_scope(uint64_t device_flags)
    {
        local_keyboard k;
        // The caller keeps the dead-key state between calls. The acute going down sets it to 1 and
        // gives no character; e going down then gives é and clears it; e going up finds 0 and
        // gives a plain e.
        k.translate = [](uint16_t vk, uint64_t, uint32_t &dead, bool down, char16_t &out) {
            out = 0;
            if (vk == dead_acute) {
                if (down)
                    dead = 1;
                return true;
            }
            if (vk == e_key) {
                // The character is chosen before the state is cleared below; the other way round é
                // would never appear.
                out = dead ? u'\u00e9' : u'e';
                if (down)
                    dead = 0;
            }
            return true;
        };
        // Captured by value, because the function is called long after the constructor has
        // returned.
        k.device_flags = [device_flags] { return device_flags; };
        set_local_keyboard(std::move(k));
    }
    ~layout_scope() { set_local_keyboard({}); }
};

} // namespace

TEST(DecoderInput, QtKeysBecomeKeysymsOrUnicodeCharacters)
{
    struct key_case {
        const char *name;
        bool unicode;
        uint32_t encoder_flags;
        uint64_t device_flags;
        // Fed in this order to one viewer, so later events see the keys that earlier ones left
        // down.
        std::vector<qt_input> events;
        std::vector<std::string> sent;
    };
    // Expected lines read "key method down keysym". The text decides the letter case: Qt key 0x41
    // gives 41 with 'A' and 61 with 'a'. With Unicode keys a character goes out once, as method 1,
    // and its release is silent; without them é is sent as keysym e9 or c9 according to its text
    // or key, with a release. Focus loss and Control+Alt+Del first release what is still held.
    const std::vector<key_case> cases = {
        {"Shift+A",
         false, 0, 0,
         {{P, qt::key_shift, S, 0}, {P, 0x41, S, 'A'}, {R, 0x41, S, 'A'}, {R, qt::key_shift, 0, 0}},
         {"key 0 1 ffe1", "key 0 1 41", "key 0 0 41", "key 0 0 ffe1"}},
        {"a is sent in lower case", false, 0, 0, {{P, 0x41, 0, 'a'}, {R, 0x41, 0, 'a'}}, {"key 0 1 61", "key 0 0 61"}},
        {"F5 and the keypad plus", false, 0, 0,
         {{P, 0x01000034, 0, 0}, {R, 0x01000034, 0, 0}, {P, 0x2B, 0, '+'}},
         {"key 0 1 ffc2", "key 0 0 ffc2", "key 0 1 ffab"}},
        {"é as a Unicode key, its release sends nothing", true, 0, 0,
         {{P, 0xC9, 0, 0xE9}, {R, 0xC9, 0, 0xE9}},
         {"key 1 1 e9"}},
        {"é without Unicode keys goes as its keysym", false, 0, 0,
         {{P, 0xC9, 0, 0xE9}, {R, 0xC9, 0, 0xE9}},
         {"key 0 1 c9", "key 0 0 c9"}},
        {"a dead key then e composes é", true, 0, 0,
         {{P, unknown, 0, 0, dead_acute}, {R, unknown, 0, 0, dead_acute}, {P, 0x45, 0, 'e', e_key},
          {R, 0x45, 0, 'e', e_key}},
         {"key 1 1 e9"}},
        {"focus loss releases Control (sent as Meta_L)", false, 0, 0,
         {{P, qt::key_control, C, 0}, {focus_loss, 0, 0, 0}},
         {"key 0 1 ffe7", "key 0 0 ffe7"}},
        {"the right Option key adds Alt_R", false, 0, 0x40,
         {{P, qt::key_alt, A, 0}, {R, qt::key_alt, 0, 0}},
         {"key 0 1 ffe9", "key 0 1 ffea", "key 0 0 ffe9", "key 0 0 ffea"}},
        {"encoder flag bit 0 refuses the right Option emulation", false, 1, 0x40,
         {{P, qt::key_alt, A, 0}, {R, qt::key_alt, 0, 0}},
         {"key 0 1 ffe9", "key 0 0 ffe9"}},
        {"an injected Return becomes its keysym; an injected Tab is ignored", false, 0, 0,
         {{P, 0, 0, 0x0D}, {R, 0, 0, 0x0D}, {P, 0, 0, 0x09}},
         {"key 0 1 ff0d", "key 0 0 ff0d"}},
        {"Control+Alt+Del after releasing what is held", false, 0, 0,
         {{P, qt::key_shift, S, 0}, {qt::ctrl_alt_del, 0, 0, 0}},
         {"key 0 1 ffe1", "key 0 0 ffe1", "key 0 1 ffe3", "key 0 1 ffe9", "key 0 1 ffff", "key 0 0 ffff",
          "key 0 0 ffe9", "key 0 0 ffe3"}},
        {"Windows lock and run", false, 0, 0,
         {{qt::win_lock, 0, 0, 0}, {qt::win_run, 0, 0, 0}},
         {"key 0 1 ffeb", "key 0 1 6c", "key 0 0 6c", "key 0 0 ffeb", "key 0 1 ffeb", "key 0 1 72", "key 0 0 72",
          "key 0 0 ffeb"}},
        {"other types send nothing", false, 0, 0, {{1303, 0, 0, 0}, {8, 0x41, 0, 'a'}}, {}},
    };
    for (const auto &c : cases) {
        layout_scope layout(c.device_flags);
        input_viewer v(c.unicode, c.encoder_flags);
        // Fatal, because run() would go through a null pointer.
        ASSERT_NE(v.t.input, nullptr);
        EXPECT_EQ(v.run(c.events), c.sent) << c.name;
    }
}

TEST(DecoderInput, KeyboardLogLinesNameNoKey)
{
    layout_scope layout(0);
    input_viewer v(true, 0);
    // After the decoder read the channel mask from the environment.
    const uint32_t saved = protocol_log_mask();
    // Only the keyboard channel is on, so the collected lines come from the code under test.
    set_protocol_log_mask_for_test(log_bit::decoder_in_kbd);
    std::vector<std::string> lines;
    {
        kvsc_test::log_lines log;
        // Typed while recording: Shift+Q, ж as a Unicode key, a dead key
        // then e (é).
        v.t.input->special(qt::record_start);
        // Ten events give five messages: Shift is a keysym and sends both directions, while Q, ж
        // and the composed é are Unicode keys without a release, and the dead key by itself sends
        // nothing.
        const std::vector<std::string> sent = v.run({{P, qt::key_shift, S, 0},
                                                     {P, 0x51, S, 'Q'},
                                                     {R, 0x51, S, 'Q'},
                                                     {R, qt::key_shift, 0, 0},
                                                     {P, 0x0416, 0, 0x0436},
                                                     {R, 0x0416, 0, 0x0436},
                                                     {P, unknown, 0, 0, dead_acute},
                                                     {R, unknown, 0, 0, dead_acute},
                                                     {P, 0x45, 0, 'e', e_key},
                                                     {R, 0x45, 0, 'e', e_key}});
        v.t.input->special(qt::record_stop);
        EXPECT_EQ(sent, (std::vector<std::string>{"key 0 1 ffe1", "key 1 1 51", "key 0 0 ffe1", "key 1 1 436",
                                                  "key 1 1 e9"}));
        // Copied out before the collector goes out of scope, so the checks below run with logging
        // back to normal.
        lines = log.lines();
    }
    // Restored before the assertions, so the mask does not stay changed for later tests whatever
    // they find.
    set_protocol_log_mask_for_test(saved);
    // The lines were written: what is typed leaves only its method and
    // direction, and the recording only its count.
    size_t key_lines = 0;
    bool recorded = false;
    for (const std::string &line : lines) {
        // Adds 1 for each line that contains the text, as a bool converts to 0 or 1.
        key_lines += line.find("meth=") != std::string::npos;
        recorded |= line.find("recorded: [5]") != std::string::npos;
    }
    // One line for each of the five messages sent, which shows that the search below is not
    // passing on an empty log.
    EXPECT_EQ(key_lines, 5u);
    EXPECT_TRUE(recorded);
    // No key in any form: keysyms, Qt codes, native codes, characters, in
    // hexadecimal or decimal.
    const std::set<std::string> forbidden = {"Q", "q", "51", "81", "0x51", "71", "113", "0x71", "416", "1046", "436",
                                             "1078", "0x436", "e9", "E9", "0xe9", "233", "0x45", "69", "ffe1", "FFE1",
                                             "0xffe1", "65505", "1000020", "16777248", "27", "39", "0x27", "0E", "0e",
                                             "0x0E", "14"};
    // Numbers are compared as whole words, because short ones such as "27" or "14" may well occur
    // inside a time or a longer number. The set lists each key in several spellings: 0x51 is also
    // 51 and 81, and keysym ffe1 is also 65505. The characters themselves are searched for
    // anywhere in the line.
    for (const std::string &line : lines) {
        for (const std::string &word : kvsc_test::words_of(line))
            EXPECT_EQ(forbidden.count(word), 0u) << line;
        for (const char *character : {"\u0436", "\u00e9", "\u0416"})
            EXPECT_EQ(line.find(character), std::string::npos) << line;
    }
}

TEST(DecoderInput, MouseButtonsWheelClicksAndAnnotationBits)
{
    struct mouse_input {
        int32_t type;
        // For presses and releases, value is a Qt button: 1 left, 2 right, 4 middle. For the wheel
        // it is the signed distance, and in button-state mode the set of buttons held after the
        // event.
        int32_t x, y, value;
    };
    struct mouse_case {
        const char *name;
        std::vector<mouse_input> events;
        // Lines read "pointer mask x y". A wheel click is a press and a release at the last known
        // position: after a move to (2, 2), a distance of 240 reported at (9, 9) gives 8 and 0
        // twice, all at (2, 2). Any negative distance as small as -1 still makes one click, with
        // mask 16.
        std::vector<std::string> sent;
    };
    // The mask orders buttons differently from Qt: left 1, middle 2, right 4. Pressing left then
    // right gives 1, then 1 + 4 = 5, and releasing left leaves 4. In button-state mode the value 3
    // means left and right, again 5. Annotation bits are added on top: drawing is 32 and pointing
    // 128, so a left press with both on is 128 + 32 + 1 = 161. Clearing sends 64 at once and does
    // not end drawing.
    const std::vector<mouse_case> cases = {
        {"left, right, left up, move",
         {{qt::button_press, 3, 4, 1}, {qt::button_press, 3, 4, 2}, {qt::button_release, 3, 4, 1},
          {qt::mouse_move, 5, 6, 0}},
         {"pointer 1 3 4", "pointer 5 3 4", "pointer 4 3 4", "pointer 4 5 6"}},
        {"middle is bit 1; a double click presses", {{qt::double_click, 1, 1, 4}}, {"pointer 2 1 1"}},
        {"wheel: 120 one click up, 240 two, -1 one down at the last position",
         {{qt::mouse_move, 2, 2, 0}, {qt::wheel, 9, 9, 120}, {qt::wheel, 9, 9, 240}, {qt::wheel, 9, 9, -1}},
         {"pointer 0 2 2", "pointer 8 2 2", "pointer 0 2 2", "pointer 8 2 2", "pointer 0 2 2", "pointer 8 2 2",
          "pointer 0 2 2", "pointer 16 2 2", "pointer 0 2 2"}},
        {"button-state mode: a release lists what is still held",
         {{qt::button_state_mode, 0, 0, 0}, {qt::button_press, 1, 1, 3}, {qt::button_release, 1, 1, 2}},
         {"pointer 5 1 1", "pointer 4 1 1"}},
        {"annotation drawing, clearing and pointing",
         {{qt::annotation_draw, 0, 0, 0}, {qt::mouse_move, 1, 1, 0}, {qt::annotation_clear, 0, 0, 0},
          {qt::annotation_point, 0, 0, 0}, {qt::button_press, 2, 2, 1}, {qt::annotation_off, 0, 0, 0},
          {qt::button_release, 2, 2, 1}},
         {"pointer 32 1 1", "pointer 64 1 1", "pointer 161 2 2", "pointer 0 2 2"}},
        {"unknown types send nothing", {{99, 1, 1, 1}}, {}},
    };
    for (const auto &c : cases) {
        // Built inside the loop, since button-state mode and the annotation bits would otherwise
        // carry over into the next case.
        viewer v;
        for (const auto &e : c.events)
            v.t.input->mouse_event(e.type, {e.x, e.y}, e.value);
        EXPECT_EQ(client_messages(v.t.take()), c.sent) << c.name;
    }
}

TEST(DecoderInput, TablesAndTheInterface)
{
    EXPECT_EQ(qt_key_keysym(0x01000000), 0xFF1Bu);
    EXPECT_EQ(qt_key_keysym(0x0100003B), 0xFFC9u);
    EXPECT_EQ(qt_key_keysym(0x0100000A), 0x1007FF00u);
    // The equals sign maps to its keypad keysym, just as the plus sign does in the key cases
    // above.
    EXPECT_EQ(qt_key_keysym(0x3D), 0xFFBDu);
    EXPECT_EQ(qt_key_keysym(0x5A), 0x5Au) << "keys outside the table are their own code";
    // AltGr stands for two Qt modifiers together: Control 0x04000000 and Alt 0x08000000.
    EXPECT_EQ(qt_modifier_flag(qt::key_altgr), 0x0C000000u);
    EXPECT_EQ(qt_modifier_flag(0x41), 0u);
    EXPECT_EQ(qt_modifier_key(qt::meta_modifier), qt::key_meta);
    EXPECT_EQ(character_keysym(0x7F), 0xFFFFu);
    // Zero means that the character has no keysym of its own here; Delete, 0x7F, does have one.
    EXPECT_EQ(character_keysym('a'), 0u);

    viewer v;
    mirn_abi::input_event_ifc *in = v.t.input;
    EXPECT_EQ(in->version(), 6u);
    EXPECT_TRUE(in->supports(0));
    EXPECT_TRUE(in->supports(1));
    EXPECT_FALSE(in->supports(2));
    // key() carries method * 2 + down; the short form has no native values.
    in->key(0x62, 1);
    // The text 'c' gives the lower-case keysym 63, although the Qt key is 0x43.
    in->key_short(qt::key_press, 0x43, 0, 'c');
    in->key_short(qt::key_release, 0x43, 0, 'c');
    EXPECT_EQ(client_messages(v.t.take()), (std::vector<std::string>{"key 0 1 62", "key 0 1 63", "key 0 0 63"}));
    // Detached, the proxy sends nothing more.
    in->add_ref();
    // The reference taken above keeps the proxy valid after the decoder lets go of it, so the next
    // call reaches a detached object and not a freed one.
    v.d.stop();
    in->key(0x62, 1);
    in->release();
    EXPECT_EQ(v.t.take(), "");
}

TEST(DecoderStats, SlidingWindowsAndReportedValues)
{
    struct stat_case {
        const char *name;
        std::vector<std::pair<int64_t, uint64_t>> samples;  // time, value
        int64_t read_at;
        // The rate is the sum over the two-second window divided by 2, the average is the sum
        // divided by the number of samples, both rounded down.
        int32_t per_second, average, maximum;
    };
    const int64_t t0 = 100000;
    // For 10, 30 and 5 the sum is 45: a rate of 22, an average of 15 and a maximum of 30. Read at
    // t0 + 2100, the 50 from t0 has left the window; 7 and 3 remain and give 5, 5 and 7.
    const stat_case cases[] = {
        {"nothing seen", {}, t0, 0, 0, 0},
        {"two samples", {{t0, 1}, {t0 + 100, 1}}, t0 + 500, 1, 1, 1},
        {"three samples: integer division", {{t0, 1}, {t0, 1}, {t0 + 300, 1}}, t0 + 500, 1, 1, 1},
        {"average and maximum", {{t0, 10}, {t0 + 200, 30}, {t0 + 400, 5}}, t0 + 500, 22, 15, 30},
        {"the maximum's bucket leaves the window", {{t0, 50}, {t0 + 1000, 7}, {t0 + 1500, 3}}, t0 + 2100, 5, 5, 7},
        {"a gap of more than 2 s clears everything", {{t0, 9}, {t0 + 100, 9}}, t0 + 2500, 0, 0, 0},
    };
    for (const auto &c : cases) {
        stats_record r;
        for (const auto &[at, value] : c.samples) {
            // The same samples go into two statistics because they are reported differently: fps
            // as a rate, update_waits as an average and a maximum.
            r.add_at(decoder_stats::fps, value, at);
            r.add_at(decoder_stats::update_waits, value, at);
        }
        std::map<std::string, int32_t> values;
        r.values(values, c.read_at);
        EXPECT_EQ(values["fps"], c.per_second) << c.name;
        EXPECT_EQ(values["update_waits"], c.average) << c.name;
        EXPECT_EQ(values["update_waits_max"], c.maximum) << c.name;
        // Each name is present even without samples. The lookups above insert a missing name, so
        // checking the size after them also catches a name that was not reported.
        EXPECT_EQ(values.size(), 17u);
    }

    // Starts with an old text for one name, to show that an existing entry is overwritten and not
    // kept.
    std::map<std::string, std::string> descriptions{{"fps", "old"}};
    decoder_stats_descriptions(descriptions);
    EXPECT_EQ(descriptions.size(), 17u);
    EXPECT_EQ(descriptions["fps"], "avg. of frames per second in 2s interval");
    EXPECT_EQ(descriptions["rect_times"], "max ms for kvsc rect decode");

    // The decoder counts what it receives and sends, and the updates.
    viewer v;
    v.update({raw_rect(0, 0, 2, 2, 0)});
    std::map<std::string, int32_t> live;
    v.d.stats_values(live);
    EXPECT_GT(live["received_bytes"], 0);
    EXPECT_GT(live["send_bytes"], 0);
    // One update halved is 0 in integer division.
    EXPECT_EQ(live["fps"], 0) << "one update in 2 s";
}

// The samples of a body go in when it ends: none may be lost on the way,
// whether the piece ends inside a rectangle, completes an update or only a
// host's confirmation arrives.
TEST(DecoderStats, EveryPieceAndRequestIsCounted)
{
    // Runs on the real clock and compares with totals since the start, so the whole test has to
    // fit into the two-second window.
    viewer v;
    const std::string update = bytes_of([](stream_out &o) {
        write_update_header(o, false, 2);
        raw_rect(0, 0, 4, 2, 0x102030)(o);
        raw_rect(4, 0, 2, 2, 0x405060)(o);
    });
    struct step {
        const char *name;
        std::string piece;  // fed, unless empty
        bool confirm;       // the host shows the frames presented so far
        int32_t presents;
    };
    // The first three pieces cover the update without gap or overlap, as 9 + 35 = 44. An update is
    // presented only when its last byte has arrived, hence the count stays 0 for two steps.
    const step steps[] = {
        {"a piece ending inside the first rectangle", update.substr(0, 9), false, 0},
        {"a piece ending between the rectangles", update.substr(9, 35), false, 0},
        {"the rest of the update", update.substr(44), false, 1},
        {"the host shows the frame: the next request goes out", "", true, 1},
        {"a second update in one piece", update, false, 2},
        {"the host shows it", "", true, 2},
    };
    // Begins with the handshake, which the viewer's constructor fed and the decoder counted. The
    // arguments must match the viewer's defaults.
    size_t received = handshake_bytes("RFB 003.008\n", 16, 8).size();
    int updates = 0;
    for (const step &s : steps) {
        if (!s.piece.empty()) {
            feed(v.d, s.piece);
            received += s.piece.size();
        }
        if (s.confirm) {
            // Each callback is told that its frame was shown, which lets the decoder ask for the
            // next update. Clearing the list afterwards keeps a later step from confirming the
            // same frame twice.
            for (auto &shown : v.t.frame().shown)
                shown->presented();
            v.t.frame().shown.clear();
        }
        // A request may still be on its way on the scheduler's thread; without the wait the sent
        // totals could be read too early.
        v.od.drain();
        updates = v.t.frame().presents;
        // Fatal, since the values below are computed from this number.
        ASSERT_EQ(updates, s.presents) << s.name;
        std::map<std::string, int32_t> live;
        v.d.stats_values(live);
        // Per-second values: the two-second window's sum halved.
        EXPECT_EQ(live["received_bytes"], int32_t(received / 2)) << s.name;
        EXPECT_EQ(live["send_bytes"], int32_t(v.t.sent_bytes / 2)) << s.name;
        EXPECT_EQ(live["fps"], updates / 2) << s.name;
    }
    EXPECT_GT(v.t.sends, 1) << "the handshake's answers and the requests after each shown frame";
}

// A ZRLE rectangle's time goes to two statistics: its inflate and its
// tiles. Each reading of this test's clock is 4 ms after the one before.
TEST(DecoderStats, ZrleRectanglesTimeTheirInflateAndTheirTilesApart)
{
    // Static, so that the lambda can use it without a capture, and atomic, because the scheduler's
    // thread may read the clock too.
    static std::atomic<int64_t> clock{100000};
    mirn::x_relative_time = [] { return clock += 4; };
    // Declared outside the block: the viewer must be gone before the clock is taken back, while
    // its figures are checked afterwards.
    std::map<std::string, int32_t> live;
    {
        viewer v;
        mirn::refc_obj<stream_compress> compressor;
        v.update({[&](stream_out &o) {
            ASSERT_TRUE(zrle_write(o, compressor, Rect{0, 0, 4, 2}, kvsc_test::unhex("01 0a 0b 0c")));
        }});
        ASSERT_EQ(v.d.error(), "");
        // In ZRLE, 01 is a tile of one solid colour, followed by that colour in three bytes with
        // the lowest first: 0a 0b 0c reads as 0x0c0b0a. The mask leaves the frame's top byte out
        // of the comparison.
        EXPECT_EQ(v.t.frame().at(3, 1) & 0xFFFFFF, 0x0c0b0au);
        v.d.stats_values(live);
    }
    mirn::x_relative_time = nullptr;
    // A start and an end reading are at least one step of 4 ms apart, so a measured rectangle
    // cannot report less.
    EXPECT_GE(live["zrle_times"], 4);
    EXPECT_GE(live["rle_times"], 4);
}

TEST(DecoderStats, KeyboardModeNames)
{
    // Names must match exactly: another letter case, an empty string or a trailing space throws
    // instead of falling back to a default mode.
    EXPECT_EQ(keyboard_mode_from_string("remote"), keyboard_mode::remote);
    EXPECT_EQ(keyboard_mode_from_string("auto"), keyboard_mode::automatic);
    EXPECT_EQ(keyboard_mode_to_string(keyboard_mode::local), "local");
    for (const char *bad : {"Remote", "", "local "})
        EXPECT_THROW(keyboard_mode_from_string(bad), mirn::exception) << bad;
    // The end value has no name, so converting it throws as well.
    EXPECT_THROW(keyboard_mode_to_string(keyboard_mode::end), mirn::exception);
}
