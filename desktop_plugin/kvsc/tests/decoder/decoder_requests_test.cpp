/*
 * Checks what the decoder draws and asks for beyond plain decoding: the software cursor, debug
 * outlines, update requests, pointer and key filtering, and the clipboard in both directions.
 * Tests call the decoder directly and then look at the frame's pixels or the client messages. Most
 * of them depend on earlier state, such as the last view, the last buttons or a notice already
 * given, so the order of the calls matters. Feature flags and the clipboard driver are set for the
 * whole process through scope objects, declared ahead of the viewer that depends on them.
 */
#include "decoder_fixture.h"

#include <kvsc/decoder_input.h>

#include <mirn-rpt/core/flag.h>

#include <memory>

using namespace kvsc;
using namespace decoder_test;

namespace {

// Colours as 0x00RRGGBB. In the frame an opaque pixel also has 0xFF in its top byte, which the
// tests add where they expect one.
constexpr uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;

// A 2 x 2 cursor, hotspot (1, 1): only its top-left (red) and bottom-right
// (white) pixels are opaque.
std::function<void(stream_out &)> two_by_two_cursor()
{
    return [](stream_out &o) {
        // For a cursor the rectangle's position is the hotspot and its size is the shape's.
        write_rect_header(o, {1, 1, 2, 2, encoding::cursor});
        for (uint32_t p : {red, green, blue, white}) {
            const uint8_t le[4] = {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 0};
            o.bytes(le, 4);
        }
        // One byte for each row, with the leftmost pixel in the highest bit: 0x80 is column 0 of
        // row 0, 0x40 is column 1 of row 1.
        const uint8_t mask[2] = {0x80, 0x40};
        o.bytes(mask, 2);
    };
}

// A feature flag switched for one test.
struct flag_scope {
    flag::item_api *item;
    flag_scope(const char *description, bool on) : item(mirn_flag_init_system()->find(description))
    {
        // An unknown description fails the test but does not end it, so both this constructor and
        // the destructor check the pointer before they use it.
        EXPECT_NE(item, nullptr) << description;
        if (item)
            item->set(false, on);
    }
    ~flag_scope()
    {
        if (item)
            item->set(true, false);
    }
};

// Hands out its text once; later reads return false. A decoder that types the same text a second
// time therefore cannot depend on a second successful read.
class text_clipboard final : public clipboard_driver {
public:
    explicit text_clipboard(std::string text) : m_text(std::move(text)) {}
    void set_text(const std::string &utf8) override { set.push_back(utf8); }
    bool get_text(std::string &utf8) override
    {
        if (m_read)
            return false;
        m_read = true;
        utf8 = m_text;
        return true;
    }
    std::vector<std::string> set;

private:
    std::string m_text;
    bool m_read = false;
};

struct clipboard_scope {
    mirn::refc_obj<text_clipboard> driver;
    explicit clipboard_scope(std::string text) : driver(new text_clipboard(std::move(text)))
    {
        // The factory holds its own reference and returns the same driver each time, so the test
        // can inspect what the decoder stored through it.
        auto d = driver;
        set_clipboard_driver_factory([d] { return mirn::refc_obj<clipboard_driver>(d); });
    }
    ~clipboard_scope() { set_clipboard_driver_factory({}); }
};

} // namespace

TEST(DecoderCursor, SoftwareCursorIsDrawnSavedAndRestoredForOlderFrames)
{
    // On these versions the decoder paints the cursor into the frame itself and has to save and
    // restore the pixels beneath it.
    for (uint32_t version : {2u, 3u}) {
        viewer v(16, 8, version);
        v.update({raw_rect(0, 0, 16, 8, 0), two_by_two_cursor()});
        memory_frame &f = v.t.frame();
        // The picture before any cursor is drawn. The raw rectangle counts up from 0, so each
        // pixel differs and a wrongly restored one shows.
        const std::vector<uint32_t> screen = f.pixels;
        EXPECT_FALSE(v.d.cursor_drawn()) << "no pointer event yet";

        // The hotspot (1, 1) is subtracted from the pointer: the shape's top-left pixel lands on
        // (4, 3) and its bottom-right one on (5, 4).
        v.d.pointer_event({5, 4}, 0);
        EXPECT_TRUE(v.d.cursor_drawn());
        EXPECT_EQ(f.at(4, 3), 0xFF000000 | red) << version;
        EXPECT_EQ(f.at(5, 4), 0xFF000000 | white);
        EXPECT_EQ(f.at(5, 3), screen[3 * 16 + 5]) << "transparent cursor pixels leave the picture";
        EXPECT_EQ(f.at(4, 4), screen[4 * 16 + 4]);

        // At the corner only the bottom-right cursor pixel is inside.
        v.d.pointer_event({0, 0}, 0);
        EXPECT_EQ(f.at(4, 3), screen[3 * 16 + 4]) << "restored after the move";
        EXPECT_EQ(f.at(0, 0), 0xFF000000 | white);
        f.pixels[0] = screen[0];

        // New pixels under the cursor: taken off, drawn, then the cursor
        // over them again; the save-under holds the new pixels.
        v.d.pointer_event({9, 5}, 0);
        v.update({raw_rect(8, 4, 4, 4, 0x5000)});
        // The shape now starts at (8, 4). In the new rectangle, 4 pixels wide from 0x5000, (9, 4)
        // is 0x5001 and shows through the transparent part, while (9, 5) is 0x5000 + 4 + 1 =
        // 0x5005 and reappears once the cursor goes.
        EXPECT_EQ(f.at(8, 4), 0xFF000000 | red);
        EXPECT_EQ(f.at(9, 5), 0xFF000000 | white);
        EXPECT_EQ(f.at(9, 4), 0xFF005001u);
        // An annotation button hides it; leaving the desktop hides it too.
        v.d.pointer_event({9, 5}, 0x20);
        EXPECT_FALSE(v.d.cursor_drawn());
        EXPECT_EQ(f.at(8, 4), 0xFF005000u);
        v.d.pointer_event({9, 5}, 0);
        EXPECT_TRUE(v.d.cursor_drawn());
        // Column 40 lies outside the 16 pixel wide desktop.
        v.d.pointer_event({40, 5}, 0);
        EXPECT_FALSE(v.d.cursor_drawn());
        EXPECT_EQ(f.at(9, 5), 0xFF005005u);

        // Four entries for more pointer events than that: only a change of the hidden state is
        // passed on.
        if (version == 2)
            EXPECT_TRUE(f.hidden_calls.empty()) << "version 2 has no hide-cursor operation";
        else
            EXPECT_EQ(f.hidden_calls, (std::vector<bool>{false, true, false, true})) << "initial, button, back, outside";
    }

    // A frame that draws the cursor itself gets the shape and the hidden
    // state; its pixels stay as decoded.
    viewer v(16, 8, 4);
    v.update({raw_rect(0, 0, 16, 8, 0), two_by_two_cursor()});
    memory_frame &f = v.t.frame();
    const std::vector<uint32_t> screen = f.pixels;
    v.d.pointer_event({5, 4}, 0);
    v.d.pointer_event({-1, 4}, 0);
    EXPECT_FALSE(v.d.cursor_drawn());
    EXPECT_EQ(f.pixels, screen);
    EXPECT_EQ(f.cursor_size, std::make_pair(2, 2));
    // Transparent pixels keep their colour but have 0 in the top byte, opaque ones have 0xFF.
    EXPECT_EQ(f.cursor, (std::vector<uint32_t>{0xFF000000 | red, green, blue, 0xFF000000 | white}));
    EXPECT_EQ(f.hidden_calls, (std::vector<bool>{false, true}));
    v.d.stop();
    EXPECT_EQ(f.hidden_calls.back(), true) << "the close hides the host's pointer";
}

TEST(DecoderRects, DebugOutlinesAndPresentedCallbacks)
{
    struct outline_case {
        uint32_t options;
        bool drawn;
    };
    // Bit 0 of the options draws the outlines: 1 and 3 have it, 2 does not.
    for (const auto &c : {outline_case{1, true}, outline_case{2, false}, outline_case{3, true}}) {
        viewer v;
        v.d.set_draw_options(c.options);
        v.update({raw_rect(0, 0, 8, 7, 0x10)});
        const memory_frame &f = v.t.frame();
        // The outline's colour is taken from the corner and compared with the other points, so the
        // test does not depend on which colour is used.
        const uint32_t band = f.at(0, 0);
        if (!c.drawn) {
            EXPECT_EQ(band, 0xFF000010u) << c.options;
            continue;
        }
        EXPECT_EQ(band >> 24, 0xFFu);
        // Three pixels wide on every side, the inside untouched.
        for (auto [x, y] : {std::pair{7, 6}, {2, 3}, {5, 2}, {3, 4}, {7, 0}, {0, 6}})
            EXPECT_EQ(f.at(x, y), band) << x << "," << y;
        // In an 8 x 7 rectangle a border of three leaves only columns 3 and 4 of row 3. Pixel (3,
        // 3) is 0x10 + 3 * 8 + 3 = 0x2B.
        EXPECT_EQ(f.at(3, 3), 0xFF000010u + 3 * 8 + 3);
    }

    // A frame released without being presented counts as done too; a
    // presented one asks once.
    viewer v;
    v.update({raw_rect(0, 0, 1, 1, 0)});
    memory_frame &f = v.t.frame();
    // Dropping the last references to the callbacks, without calling them, is what releases the
    // frame here.
    f.shown.clear();
    EXPECT_EQ(client_messages(v.t.take()), (std::vector<std::string>{"request 1 0 0 16 8"}));
    // Held back while inactive, sent when active again.
    v.d.set_active(false);
    v.update({raw_rect(0, 0, 1, 1, 0)});
    f.shown[0]->presented();
    EXPECT_EQ(v.t.take(), "");
    v.d.set_active(true);
    EXPECT_EQ(client_messages(v.t.take()), (std::vector<std::string>{"request 1 0 0 16 8"}));
    // Its callback has run but is still held in shown, so it is the call and not the release that
    // ends the wait.
    EXPECT_EQ(v.d.frames_in_flight(), 0);
}

TEST(DecoderRequests, PointerThinningKeysAndInputMode)
{
    viewer v;
    // Sets the known state to no buttons, so that the moves below change only the position.
    v.d.pointer_event({1, 1}, 0);
    v.t.take();
    // Five moves waiting at once: the first is dropped, four go out.
    v.d.run_on_executor([&] {
        // Called from inside a running task, the five events queue up behind it and are thinned
        // together. Called one by one from outside, each would have been sent before the next
        // arrived.
        for (uint16_t x = 2; x < 7; ++x)
            v.d.pointer_event({x, 1}, 0);
    });
    EXPECT_EQ(client_messages(v.t.take()),
              (std::vector<std::string>{"pointer 0 3 1", "pointer 0 4 1", "pointer 0 5 1", "pointer 0 6 1"}));
    // A changed button is never dropped.
    v.d.run_on_executor([&] {
        // Again five events wait, but the oldest takes the mask from 0 to 1. It must survive, or
        // the server would miss where the button went down, so all five go out.
        v.d.pointer_event({2, 2}, 1);
        for (uint16_t x = 3; x < 7; ++x)
            v.d.pointer_event({x, 2}, 1);
    });
    EXPECT_EQ(client_messages(v.t.take()).size(), 5u);

    v.d.key_event(0, true, 0xFF0D);
    v.d.key_event(1, true, 0xE9);  // no Unicode keys announced
    EXPECT_EQ(client_messages(v.t.take()), (std::vector<std::string>{"key 0 1 ff0d"}));
    // With input off, keys and pointer events are both dropped and not kept for later.
    v.d.set_input_mode(false);
    v.d.key_event(0, true, 0x61);
    v.d.pointer_event({3, 3}, 0);
    EXPECT_EQ(v.t.take(), "");
}

TEST(DecoderRequests, AnnotationPointerWhileControlIsOff)
{
    struct step {
        uint32_t mask;
        bool sent;
    };
    flag_scope annotations("2018-07-17 enable annotation tools when remote desktop control is disabled", true);
    viewer v;
    v.d.set_input_mode(false);
    // Off until an annotation button; on until a plain button clears it.
    const step steps[] = {{0, false}, {2, true}, {0, true}, {1, false}, {0, false}, {16, true}, {4, true}, {1, false}};
    // The rows share one decoder, so their order matters: mask 0 is withheld in the first row,
    // sent after 2 and withheld again after 1.
    for (const auto &s : steps) {
        v.d.pointer_event({1, 1}, s.mask);
        EXPECT_EQ(!v.t.take().empty(), s.sent) << s.mask;
    }

    flag_scope off("2018-07-17 enable annotation tools when remote desktop control is disabled", false);
    // Version 3, because cursor_drawn() is about the cursor the decoder paints itself.
    viewer w(16, 8, 3);
    w.update({two_by_two_cursor()});
    w.d.set_input_mode(false);
    w.d.pointer_event({5, 5}, 2);
    EXPECT_EQ(w.t.take(), "");
    EXPECT_TRUE(w.d.cursor_drawn()) << "the software cursor still follows";
}

TEST(DecoderRequests, FocusBitAndViewRectangles)
{
    {
        flag_scope focus("2018-03-19 send viewer focus status", true);
        viewer v;
        v.d.set_focus(false);
        v.d.request_update(true);
        v.d.set_focus(true);
        v.d.request_update(true);
        // The flags are hexadecimal: 41 is the incremental bit 1 plus 0x40 for a window without
        // the focus.
        EXPECT_EQ(client_messages(v.t.take()),
                  (std::vector<std::string>{"request 41 0 0 16 8", "request 1 0 0 16 8"}));
    }
    flag_scope focus("2018-03-19 send viewer focus status", false);
    struct view_case {
        mirn_abi::Rect view;
        // The region the decoder settles on: the view clipped to the desktop, or the whole desktop
        // if the view cannot be used.
        mirn_abi::Rect focus;
        const char *request;
    };
    const view_case cases[] = {
        {{4, 2, 8, 4}, {4, 2, 8, 4}, "request 1 4 2 8 4"},
        {{5, 3, 2, 2}, {5, 3, 2, 2}, "request 1 5 3 2 2"},     // inside the old one
        {{10, 6, 20, 20}, {10, 6, 6, 2}, "request 0 10 6 6 2"}, // beyond it: full
        {{0, 0, 1, 8}, {0, 0, 16, 8}, "request 0 0 0 16 8"},    // too narrow: the whole desktop
        {{-1, 0, 4, 4}, {0, 0, 16, 8}, "request 0 0 0 16 8"},
    };
    // One viewer for all rows, since each view is judged against the one before. The view {10, 6,
    // 20, 20} is cut to 6 x 2 at the edge of the 16 x 8 desktop and reaches past the previous
    // region, so it is requested in full although the call asks for an incremental update.
    viewer v;
    for (const auto &c : cases) {
        v.d.set_view_rect(c.view);
        EXPECT_EQ(v.d.reported_focus_region(), c.focus) << c.request;
        v.d.request_update(true);
        EXPECT_EQ(client_messages(v.t.take()), std::vector<std::string>{c.request});
    }
    // A view outside the desktop asks for one pixel.
    v.d.set_view_rect({0, 0, 4, 4});
    v.d.request_update(true);
    v.t.take();
    // The desktop shrinks to 2 x 2, so the view set next, at (4, 4), lies wholly outside it.
    v.update({header(0, 0, 2, 2, encoding::desktop_size)});
    v.d.set_view_rect({4, 4, 4, 4});
    v.d.request_update(true);
    EXPECT_EQ(client_messages(v.t.take()), std::vector<std::string>{"request 0 0 0 1 1"});
}

TEST(DecoderRequests, TypingAndSendingTheClipboardWithTheirNotices)
{
    // Each é takes two bytes in UTF-8 but one key message, so the limit checked below counts
    // characters and not bytes.
    std::string long_text;
    for (int i = 0; i < 1500; ++i)
        long_text += "\xc3\xa9";
    clipboard_scope clipboard(long_text);
    viewer v;
    v.t.take();
    v.d.type_clipboard();
    EXPECT_EQ(v.t.take(), "") << "the server has not announced Unicode keys";
    v.update({header(1, 1, 0, 0, encoding::unicode_keys)});
    EXPECT_TRUE(v.d.unicode_typing_enabled());
    v.t.take();
    // The second round must type just as much as the first, but must not repeat the notice.
    for (int round = 0; round < 2; ++round) {
        v.d.type_clipboard();
        const auto keys = client_messages(v.t.take());
        ASSERT_EQ(keys.size(), decoder::max_typed) << round;
        EXPECT_EQ(keys.front(), "key 1 0 e9");
    }
    EXPECT_EQ(v.t.messages, std::vector<std::string>{decoder::typing_notice}) << "once per decoder";
    v.d.set_keyboard_mode(keyboard_mode::remote);
    v.d.type_clipboard();
    EXPECT_EQ(v.t.take(), "");
    // The last field turns false: the server's announcement still stands, but typing is off in
    // remote keyboard mode.
    EXPECT_EQ(v.t.unicode.back(), (test_transport::unicode_report{true, true, 0, false}));

    const std::string big(2u << 20, 'x');
    v.d.send_clipboard(big);
    v.d.send_clipboard(big);
    // The text of 2097152 bytes is cut to 1047552, which is 1 MiB less 1024 bytes, and both sends
    // still go out.
    EXPECT_EQ(client_messages(v.t.take()), (std::vector<std::string>{"cut 1047552", "cut 1047552"}));
    // One typing notice and one clipboard notice; the second oversized send adds none.
    EXPECT_EQ(v.t.messages.size(), 2u);
    EXPECT_EQ(v.t.messages.back(), decoder::clipboard_notice);

    // Switching the clipboard off clears both sides.
    v.d.enable_clipboard(false);
    // An empty cut text clears the server's side, and an empty string set on the driver clears the
    // local one.
    EXPECT_EQ(client_messages(v.t.take()), std::vector<std::string>{"cut 0"});
    EXPECT_EQ(clipboard.driver->set, std::vector<std::string>{""});
}

TEST(DecoderRequests, ServerClipboardGoesToTheLocalClipboardWhileActive)
{
    clipboard_scope clipboard("");
    auto focus_switch = std::make_unique<flag_scope>("2018-03-12 switch clipboard on focus switch", false);
    viewer v;
    auto server_text = [](const std::string &text) {
        return bytes_of([&](stream_out &o) {
            cut_text c;
            c.text = text;
            c.direction = 1;
            write_cut_text(o, c);
        });
    };
    feed(v.d, server_text("one"));
    // While inactive the decoder keeps the server's text and delivers it on activation, so "two"
    // arrives late but is not lost.
    v.d.set_active(false);
    feed(v.d, server_text("two"));
    EXPECT_EQ(clipboard.driver->set, std::vector<std::string>{"one"});
    v.d.set_active(true);
    EXPECT_EQ(clipboard.driver->set, (std::vector<std::string>{"one", "two"}));
    // Unlike the inactive state, this one drops the text for good: "three" does not appear later
    // either.
    v.d.set_input_mode(false);
    feed(v.d, server_text("three"));
    EXPECT_EQ(clipboard.driver->set.size(), 2u) << "dropped while input is not allowed";

    // Switching on focus: the server's text waits for the window to lose
    // the focus.
    focus_switch = std::make_unique<flag_scope>("2018-03-12 switch clipboard on focus switch", true);
    v.d.set_input_mode(true);
    v.d.set_focus(true);
    feed(v.d, server_text("four"));
    // The count is still 2 because the window has the focus; the next call takes it away and lets
    // "four" through.
    EXPECT_EQ(clipboard.driver->set.size(), 2u);
    v.d.set_focus(false);
    EXPECT_EQ(clipboard.driver->set.back(), "four");
}
