/*
 * Pins the wire format down to single bytes: integers, records, whole messages and the handshake
 * are written and compared with hex text, and read back from hex text into records. The compact
 * flag of a stream decides how integers are coded, so it has to be set, by the test or by a
 * message's own flag byte, before the fields that depend on it. The message readers start behind
 * the type byte, which the caller has already taken. Bad values raise mirn::exception with a text
 * the tests compare, whereas input that is merely cut short raises incomplete and is read again
 * later.
 */
#include "hex.h"

#include <kvsc/handshake.h>
#include <kvsc/wire.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace kvsc;
using kvsc_test::hex;
using kvsc_test::unhex;
using kvsc_test::written;

namespace {

// A value and the hex text of its compact form, used in both directions.
struct compact_case {
    uint32_t value;
    const char *bytes;
};

} // namespace

TEST(WireTest, CompactIntegersBothWays)
{
    // The values sit on both sides of each change of length. Below 128 a value is one byte; up to
    // 16383 it takes two with 0x8000 added, so 128 is 80 80; up to 0x1FFFFF it takes three with
    // 0xC00000 added, so 16384 is c0 40 00. Anything larger is e0 followed by the four plain
    // bytes, which is also how -239 travels, as 0xFFFFFF11.
    const compact_case cases[] = {
        {0, "00"}, {127, "7f"}, {128, "80 80"}, {16383, "bf ff"}, {16384, "c0 40 00"},
        {0x1FFFFF, "df ff ff"}, {0x200000, "e0 00 20 00 00"}, {0xFFFFFFFF, "e0 ff ff ff ff"},
        {uint32_t(-239), "e0 ff ff ff 11"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(written([&](stream_out &o) { writeCompactU32(o, c.value); }, 1), c.bytes) << c.value;
        const std::string bytes = unhex(c.bytes);
        stream_in_mem in(bytes.data(), bytes.size());
        in.compact = 1;
        EXPECT_EQ(readCompactU32(in), c.value);
        // Nothing may be left over, or the next field would be read from the wrong place.
        EXPECT_EQ(in.available(), 0u);
    }
    // The low five bits of the five-byte form are ignored.
    const std::string f5 = unhex("f5 00 00 01 00");
    stream_in_mem in(f5.data(), f5.size());
    in.compact = 1;
    EXPECT_EQ(readCompactU32(in), 256u);
    // With the flag clear: a plain big-endian u32, and u16 is two bytes.
    EXPECT_EQ(written([](stream_out &o) { writeCompactU32(o, 128); }), "00 00 00 80");
    EXPECT_EQ(written([](stream_out &o) { write_u16(o, 300); }), "01 2c");
    // With the flag set a u16 follows the same scheme: 300 is 0x012C, and 0x8000 added gives 81
    // 2c.
    EXPECT_EQ(written([](stream_out &o) { write_u16(o, 300); }, 1), "81 2c");
}

TEST(WireTest, SignedPositionsFollowTheCompactRule)
{
    const struct {
        int32_t value;
        const char *compact;
        // The compact form doubles the magnitude and puts the sign in the lowest bit, then codes
        // the result as a compact number: -2 becomes 2 * 2 + 1 = 5, and 100 becomes 200, hence 80
        // c8. The plain form is two's complement in two bytes.
        const char *plain;
    } cases[] = {{0, "00", "00 00"}, {1, "02", "00 01"}, {-1, "03", "ff ff"}, {-2, "05", "ff fe"},
                 {100, "80 c8", "00 64"}};
    for (const auto &c : cases) {
        EXPECT_EQ(written([&](stream_out &o) { write_s16(o, c.value); }, 1), c.compact) << c.value;
        EXPECT_EQ(written([&](stream_out &o) { write_s16(o, c.value); }), c.plain) << c.value;
        for (uint8_t compact : {0, 1}) {
            const std::string b = unhex(compact ? c.compact : c.plain);
            stream_in_mem in(b.data(), b.size());
            in.compact = compact;
            EXPECT_EQ(read_s16(in), c.value);
        }
    }
    // A raw 1 is a magnitude of zero with the sign bit set. The writer codes 0 as 00, but a reader
    // must still accept this form.
    const std::string one = unhex("01");
    stream_in_mem in(one.data(), one.size());
    in.compact = 1;
    EXPECT_EQ(read_s16(in), 0);  // the raw value 1 reads as 0
}

TEST(WireTest, RecordsMatchTheirBytes)
{
    pixel_format rgb565;
    rgb565.bits_per_pixel = 16;
    rgb565.depth = 16;
    rgb565.big_endian = true;
    rgb565.red_max = 31;
    rgb565.green_max = 63;
    rgb565.blue_max = 31;
    rgb565.red_shift = 11;
    rgb565.green_shift = 5;
    rgb565.blue_shift = 0;
    rgb565.derive();
    server_init init{1024, 768, pixel_format{}, "desk"};
    cut_text to_viewer{"hi", 1, 1};
    cut_text to_server{"hi", 0, 0};
    colour_map map;
    map.first = 1;
    map.colours = {{0xFFFF, 0, 200}};
    // The first five values share one flags byte: the ones give 0x40, 0x01, 0x02 and 0x20, and the
    // 2 is shifted left by two to 0x08, together 0x6b. The position and size follow as plain u16
    // fields.
    update_request request{1, 1, 1, 1, 2, 10, 20, 300, 400};

    const struct {
        const char *name;
        std::function<void(stream_out &)> write;
        // The flag the stream has before the record is written. The compact update header starts
        // from 0 here and still codes its count of 200 as 80 c8, because the header writer turns
        // the flag on itself once its own flag byte is out.
        uint8_t compact;
        // In the rectangle rows the encoding decides how x and y are coded. For -239 and -207 they
        // are signed, so a compact 1, 2 goes out as 02 04; for encoding 0 they are unsigned and go
        // out as 01 02. Width and height are unsigned in both.
        const char *bytes;
    } cases[] = {
        {"default pixel format", [](stream_out &o) { write_pixel_format(o, pixel_format{}); }, 0,
         "20 18 00 01 00 ff 00 ff 00 ff 10 08 00 00 00 00"},
        {"rgb565", [&](stream_out &o) { write_pixel_format(o, rgb565); }, 0,
         "10 10 01 01 00 1f 00 3f 00 1f 0b 05 00 00 00 00"},
        {"rect plain", [](stream_out &o) { write_rect_header(o, {1, 2, 300, 4, -239}); }, 0,
         "00 01 00 02 01 2c 00 04 ff ff ff 11"},
        {"rect compact", [](stream_out &o) { write_rect_header(o, {1, 2, 300, 4, -239}); }, 1,
         "02 04 81 2c 04 e0 ff ff ff 11"},
        // A cursor's hotspot and a focus rectangle's corner are signed.
        {"cursor hotspot plain", [](stream_out &o) { write_rect_header(o, {-3, 5, 16, 16, -239}); }, 0,
         "ff fd 00 05 00 10 00 10 ff ff ff 11"},
        {"cursor hotspot compact", [](stream_out &o) { write_rect_header(o, {-3, 5, 16, 16, -239}); }, 1,
         "07 0a 10 10 e0 ff ff ff 11"},
        {"focus rect compact", [](stream_out &o) { write_rect_header(o, {10, 20, 30, 40, -207}); }, 1,
         "14 28 1e 28 e0 ff ff ff 31"},
        {"raw rect compact", [](stream_out &o) { write_rect_header(o, {1, 2, 3, 4, 0}); }, 1, "01 02 03 04 00"},
        {"server init", [&](stream_out &o) { write_server_init(o, init); }, 0,
         "04 00 03 00 20 18 00 01 00 ff 00 ff 00 ff 10 08 00 00 00 00 00 00 00 04 64 65 73 6b"},
        {"update request", [&](stream_out &o) { write_update_request(o, request); }, 0,
         "03 6b 00 0a 00 14 01 2c 01 90"},
        {"set encodings", [](stream_out &o) { write_set_encodings(o, {16, 19, -239}); }, 0,
         "02 00 00 03 00 00 00 10 00 00 00 13 ff ff ff 11"},
        {"server cut text", [&](stream_out &o) { write_cut_text(o, to_viewer); }, 0,
         "03 01 00 00 00 00 00 02 68 69"},
        {"client cut text", [&](stream_out &o) { write_cut_text(o, to_server); }, 0,
         "06 00 00 00 00 00 00 02 68 69"},
        {"colour map compact", [&](stream_out &o) { write_colour_map(o, true, map); }, 1,
         "01 01 01 01 c0 ff ff 00 80 c8"},
        {"colour map plain", [&](stream_out &o) { write_colour_map(o, false, map); }, 0,
         "01 00 00 01 00 01 ff ff 00 00 00 c8"},
        {"update header compact", [](stream_out &o) { write_update_header(o, true, 200); }, 0, "00 01 80 c8"},
        {"update header plain", [](stream_out &o) { write_update_header(o, false, 200); }, 0, "00 00 00 c8"},
        {"version", [](stream_out &o) { write_protocol_version(o, {3, 9}); }, 0, "52 46 42 20 30 30 33 2e 30 30 39 0a"},
        {"key", [](stream_out &o) { write_key_event(o, {1, 1, 0xE9}); }, 0, "04 01 00 01 00 00 00 e9"},
        {"pointer", [](stream_out &o) { write_pointer_event(o, {0x21, 5, 6}); }, 0, "05 21 00 05 00 06"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(written(c.write, c.compact), c.bytes) << c.name;

    // Readers give the records back.
    auto reader = [](const char *h, uint8_t compact) {
        // The stream reads from this string's memory, so the string must outlive the lambda call.
        // Each call overwrites it, which is why the blocks below use one reader at a time.
        static std::string bytes;
        bytes = unhex(h);
        auto in = std::make_unique<stream_in_mem>(bytes.data(), bytes.size());
        in->compact = compact;
        return in;
    };
    {
        auto in = reader("10 10 01 01 00 1f 00 3f 00 1f 0b 05 00 00 00 00", 0);
        pixel_format f;
        read_pixel_format(*in, f);
        EXPECT_EQ(f, rgb565);
        // Masks and halves are not on the wire but follow from maximum and shift: 63 << 5 is
        // 0x7E0, and 63 / 2 rounds down to 31.
        EXPECT_EQ(f.green_mask, 0x7E0u);
        EXPECT_EQ(f.green_half, 31u);
    }
    {
        // The last three bytes are padding, and their 99s must not matter.
        auto in = reader("20 18 07 ff 00 ff 00 ff 00 ff 10 08 00 99 99 99", 0);  // any non-zero flag is true
        pixel_format f;
        read_pixel_format(*in, f);
        EXPECT_TRUE(f.big_endian);
        EXPECT_TRUE(f.true_colour);
    }
    {
        // The encoding stands last in the header, so x and y are read before it is known, and as
        // unsigned: 01 02 gives 1 and 2 here although the encoding is -239.
        auto in = reader("01 02 81 2c 04 e0 ff ff ff 11", 1);
        rect_header h;
        read_rect_header(*in, h);
        EXPECT_EQ(h, (rect_header{1, 2, 300, 4, -239}));
    }
    {
        auto in = reader("04 00 03 00 20 18 00 01 00 ff 00 ff 00 ff 10 08 00 00 00 00 00 00 00 04 64 65 73 6b", 0);
        server_init s;
        read_server_init(*in, s);
        EXPECT_EQ(s.width, 1024u);
        EXPECT_EQ(s.height, 768u);
        EXPECT_EQ(s.name, "desk");
    }
    {
        // The writer's bytes for this request began with the type 03; the reader is given what
        // follows it.
        auto in = reader("6b 00 0a 00 14 01 2c 01 90", 0);
        update_request r;
        read_update_request(*in, r);
        EXPECT_EQ(r, request);
    }
    {
        // Each flag bit on its own.
        const struct {
            // The mask 0x1C is one number of three bits, so with all of them set it reads as 7.
            // The bit 0x80 belongs to no field and must be ignored.
            uint8_t flags;
            update_request expect;
        } bits[] = {{0x01, {0, 1, 0, 0, 0}}, {0x02, {0, 0, 1, 0, 0}}, {0x1C, {0, 0, 0, 0, 7}},
                    {0x20, {0, 0, 0, 1, 0}}, {0x40, {1, 0, 0, 0, 0}}, {0x80, {0, 0, 0, 0, 0}}};
        for (const auto &b : bits) {
            // One flags byte and eight zero bytes, which are the four u16 fields of position and
            // size.
            std::string bytes = std::string(1, char(b.flags)) + std::string(8, '\0');
            stream_in_mem in(bytes.data(), bytes.size());
            update_request r;
            read_update_request(in, r);
            EXPECT_EQ(r, b.expect) << int(b.flags);
        }
    }
    {
        auto in = reader("00 00 03 00 00 00 10 00 00 00 13 ff ff ff 11", 0);
        std::vector<int32_t> e;
        read_set_encodings(*in, e);
        EXPECT_EQ(e, (std::vector<int32_t>{16, 19, -239}));
    }
    {
        auto in = reader("01 00 00 00 00 00 02 68 69", 0);
        cut_text t;
        read_cut_text(*in, t, 100);
        EXPECT_EQ(t.text, "hi");
        EXPECT_EQ(t.flags, 1);
    }
    {
        // The stream starts with its flag clear; the leading 01 of the message switches it on, so
        // that c0 ff ff reads as 0xFFFF and 80 c8 as 200.
        auto in = reader("01 01 01 c0 ff ff 00 80 c8", 0);
        colour_map m;
        read_colour_map(*in, true, m);
        EXPECT_EQ(m.first, 1u);
        ASSERT_EQ(m.colours.size(), 1u);
        EXPECT_EQ(m.colours[0], (colour_map::rgb{0xFFFF, 0, 200}));
    }
    {
        // An update flagged compact, read by a viewer that agreed 3.8: plain.
        auto in = reader("01 00 c8", 0);
        // The second argument says whether compact was agreed. As it was not, the flag byte 01 has
        // no effect and 00 c8 is a plain 200; read as compact, the count would be 0.
        EXPECT_EQ(read_update_header(*in, false), 200u);
        EXPECT_EQ(in->compact, 0);
    }
    {
        // The message has no result to compare, but all 15 bytes must be consumed, or the next
        // message would start in the middle of this one.
        auto in = reader("00 12 34 00 00 00 01 00 00 00 02 00 00 00 03", 0);
        read_console_buffer(*in);
        EXPECT_EQ(static_cast<stream_in_mem &>(*in).available(), 0u);
    }
}

TEST(WireTest, PixelFormatsWithAShiftPastThePixelAreRefused)
{
    const char *const formats[] = {
        "00 00 00 00 20 ff ff 5f 30 00 07 2c df 30 28 2c",  // green 44, blue 223: a viewer's SetPixelFormat
        "20 18 00 01 00 ff 00 ff 00 ff 10 20 00 00 00 00",  // green 32
        "20 18 00 01 00 ff 00 ff 00 ff 10 08 ff 00 00 00",  // blue 255
    };
    for (const char *h : formats) {
        SCOPED_TRACE(h);
        const std::string bytes = unhex(h);
        stream_in_mem in(bytes.data(), bytes.size());
        pixel_format f;
        EXPECT_THROW(
            {
                try {
                    read_pixel_format(in, f);
                } catch (const mirn::exception &e) {
                    EXPECT_EQ(e.description(), "pixel format shift out of range");
                    // Rethrowing lets the outer macro check the exception's type after the text
                    // has been compared; without it EXPECT_THROW would see no exception.
                    throw;
                }
            },
            mirn::exception);
    }
}

TEST(WireTest, LengthsAreCheckedBeforeBuffering)
{
    // A cut text announcing 4 GiB is refused at once, not waited for.
    std::string bytes = unhex("00 00 00 ff ff ff ff");
    stream_in_mem in(bytes.data(), bytes.size());
    cut_text t;
    EXPECT_THROW(
        {
            try {
                // The limit is 2 MiB and only the seven header bytes are present. A reader that
                // asked for the text first would raise incomplete, and its caller would go on
                // buffering.
                read_cut_text(in, t, 2u << 20);
            } catch (const mirn::exception &e) {
                EXPECT_EQ(e.description(), "cut text too long");
                throw;
            }
        },
        mirn::exception);
    // The last four bytes are the name length, 0x00010001, with no name behind them, so the
    // refusal has to come from the length alone.
    std::string init = unhex("00 01 00 01 20 18 00 01 00 ff 00 ff 00 ff 10 08 00 00 00 00 00 01 00 01");
    stream_in_mem in2(init.data(), init.size());
    server_init s;
    EXPECT_THROW(read_server_init(in2, s), mirn::exception);  // 65537-byte name
    // A padding byte, then a count of 65535 against the limit of 100 passed below.
    std::string enc = unhex("00 ff ff");
    stream_in_mem in3(enc.data(), enc.size());
    std::vector<int32_t> e;
    EXPECT_THROW(read_set_encodings(in3, e, 100), mirn::exception);
}

TEST(WireTest, EveryMessageCutAtEveryByteIsParsedOnceWhenComplete)
{
    // Client messages behind their type byte, as the encoder reads them.
    const std::string stream = unhex(
        "03 6b 00 0a 00 14 01 2c 01 90"
        "02 00 00 03 00 00 00 10 00 00 00 13 ff ff ff 11"
        "06 01 00 00 00 00 00 02 68 69"
        "04 01 00 01 00 00 00 e9"
        "05 21 00 05 00 06"
        "00 00 00 00 20 18 00 01 00 ff 00 ff 00 ff 10 08 00 00 00 00");
    const std::vector<std::string> expect = {"request 10", "encodings 3", "cut hi", "key 233", "pointer 5",
                                             "format 32"};
    // Both ends are included: at 0 the first pump sees no input, and at the full size the second
    // has nothing new to read.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        mirn::netbuf input;
        std::vector<std::string> parsed;
        auto pump = [&] {
            // A new stream starts at the front of the netbuf, so a message that was cut is read
            // again from its type byte. With a cut at 4, the first pump sees 03 6b 00 0a and gives
            // up; the second reads the whole ten-byte request.
            stream_in_nb in(input);
            for (;;) {
                // The commit at the top of the loop drops the message just parsed, and false means
                // that no input is left. Committing right after the type byte instead would lose
                // that byte whenever the rest of the message had not arrived.
                if (!in.commit())
                    return;
                try {
                    const uint8_t type = in.u8();
                    if (type == 3) {
                        update_request r;
                        read_update_request(in, r);
                        // The result is recorded after the reader has returned, so an attempt that
                        // ends in incomplete leaves no entry and no message is listed twice.
                        parsed.push_back("request " + std::to_string(r.x));
                    } else if (type == 2) {
                        std::vector<int32_t> e;
                        read_set_encodings(in, e);
                        parsed.push_back("encodings " + std::to_string(e.size()));
                    } else if (type == 6) {
                        cut_text t;
                        read_cut_text(in, t, 1000);
                        parsed.push_back("cut " + t.text);
                    } else if (type == 4) {
                        key_event k;
                        read_key_event(in, k);
                        parsed.push_back("key " + std::to_string(k.key));
                    } else if (type == 5) {
                        pointer_event p;
                        read_pointer_event(in, p);
                        parsed.push_back("pointer " + std::to_string(p.x));
                    } else {
                        // What remains is type 0, the pixel format message, whose reader also
                        // takes the three padding bytes in front of the format.
                        pixel_format f;
                        read_set_pixel_format(in, f);
                        parsed.push_back("format " + std::to_string(f.bits_per_pixel));
                    }
                } catch (const incomplete &) {
                    return;
                }
            }
        };
        input.append(stream.data(), int(cut));
        pump();
        input.append(stream.data() + cut, int(stream.size() - cut));
        pump();
        // Order and number both count: a lost message or one parsed twice changes the list.
        EXPECT_EQ(parsed, expect) << "cut at " << cut;
        EXPECT_TRUE(input.empty());
    }
}

TEST(WireTest, VersionChoiceAndHandshakeFailures)
{
    const struct {
        const char *server;
        const char *answer;  // or the failure text
    } versions[] = {
        {"RFB 004.001\n", "RFB 003.009\n"}, {"RFB 003.012\n", "RFB 003.009\n"}, {"RFB 003.008\n", "RFB 003.008\n"},
        {"RFB 003.007\n", "RFB 003.007\n"}, {"RFB 003.006\n", "unsupported protocol"},
        {"RFB 002.009\n", "unsupported protocol"}, {"RFB 00x.008\n", "invalid init string"},
        {"XYZ 003.008\n", "invalid init string"},
    };
    for (const auto &v : versions) {
        std::string bytes = v.server;
        stream_in_mem in(bytes.data(), bytes.size());
        stream_out_nb out;
        std::string got;
        try {
            const protocol_version agreed = handshake::client_read_server_version(in, out);
            out.flush();
            got = out.buffer().to_string();
            // Among the versions that can be agreed here, 3.9 alone turns on the compact form.
            EXPECT_EQ(version_is_compact(agreed), got == "RFB 003.009\n");
        } catch (const mirn::exception &e) {
            got = e.description();
        }
        EXPECT_EQ(got, v.answer) << v.server;
    }

    // Runs one handshake step on the given input and returns the text of its failure, or an empty
    // string when it succeeds; sent receives the bytes it wrote, as hex.
    auto failure = [](const std::function<void(stream_in &, stream_out &)> &step, const std::string &input,
                      std::string *sent = nullptr) -> std::string {
        stream_in_mem in(input.data(), input.size());
        stream_out_nb out;
        std::string text;
        try {
            step(in, out);
        } catch (const mirn::exception &e) {
            text = e.description();
        }
        // The flush comes after the catch so that bytes written before a failure are collected
        // too; the refusal of a security type below depends on this.
        out.flush();
        if (sent)
            *sent = hex(out.buffer().to_string());
        return text;
    };
    std::string sent;
    EXPECT_EQ(failure(handshake::server_read_client_version, "RFB 003.009\n", &sent), "");
    // The server's reply to a good version is a list of one security type, the type 1.
    EXPECT_EQ(sent, "01 01");
    EXPECT_EQ(failure(handshake::server_read_client_version, "RFB 003.0x9\n"), "invalid protocol string");
    EXPECT_EQ(failure(handshake::client_read_security_types, unhex("00")), "no auth scheme");
    // The first byte is the count: types 2 and 16 are offered, and without type 1 among them the
    // client gives up. In the next call type 1 is second in the list and is still found.
    EXPECT_EQ(failure(handshake::client_read_security_types, unhex("02 02 10")), "unsupported auth scheme");
    EXPECT_EQ(failure(handshake::client_read_security_types, unhex("02 02 01"), &sent), "");
    EXPECT_EQ(sent, "01");
    EXPECT_EQ(failure(handshake::server_read_security_type, unhex("02"), &sent), "invalid authentication string");
    // The peer is told before the step throws: a result of 1, the length 0x1c = 28, then the text.
    // That text differs from the exception's own description.
    EXPECT_EQ(sent, "00 00 00 01 00 00 00 1c " + hex("invalid authentication type!"));
    EXPECT_EQ(failure(handshake::server_read_security_type, unhex("01"), &sent), "");
    EXPECT_EQ(sent, "00 00 00 00");
    EXPECT_EQ(failure(handshake::client_read_auth_result, unhex("00 00 00 01")), "invalid authResult");
    // A zero result means success, and the client goes on at once by sending one byte, 01.
    EXPECT_EQ(failure(handshake::client_read_auth_result, unhex("00 00 00 00"), &sent), "");
    EXPECT_EQ(sent, "01");
    EXPECT_EQ(failure([](stream_in &, stream_out &) { handshake::check_client_message_type(7); }, ""),
              "unsupported message type");
    EXPECT_EQ(failure([](stream_in &, stream_out &) { handshake::check_server_message_type(4); }, ""),
              "unknown message");
}

TEST(WireTest, EncodingNames)
{
    EXPECT_EQ(encoding_name(16), "ZRLE");
    EXPECT_EQ(encoding_name(-239), "Cursor");
    EXPECT_EQ(encoding_name(123), "BackBuffer");
    // An encoding without a name is shown as the hex digits of its unsigned 32-bit value with no
    // padding: -191 is ffffff41 and 255 is ff.
    EXPECT_EQ(encoding_name(-191), "ffffff41");
    EXPECT_EQ(encoding_name(255), "ff");
}

TEST(WireTest, BackBufferItemsAreU16FieldsCompactInACompactUpdate)
{
    // An update of one BackBuffer rectangle (target 0, source 1, two items,
    // height 0) listing {2, 1, 12, 6} and {300, 0, 16, 200}.
    const std::vector<rect_header> items = {{2, 1, 12, 6, 0}, {300, 0, 16, 200, 0}};
    const struct {
        uint8_t compact;
        const char *bytes;
    } cases[] = {
        {1, "00 01 01  00 01 02 00 7b  02 01 0c 06  81 2c 00 10 80 c8"},
        {0, "00 00 00 01  00 00 00 01 00 02 00 00 00 00 00 7b  00 02 00 01 00 0c 00 06  01 2c 00 00 00 10 00 c8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.compact));
        auto update = [&](stream_out &o) {
            write_update_header(o, c.compact != 0, 1);
            // The rectangle's width carries the number of items, which tells a reader how many
            // follow the header. Its x and y, like those of the items, are unsigned: 300 is coded
            // as 81 2c and not doubled.
            write_rect_header(o, {0, 1, int32_t(items.size()), 0, encoding::back_buffer});
            for (const rect_header &item : items)
                write_back_buffer_item(o, item);
        };
        // The expected text has double spaces between its groups; going through unhex and hex
        // brings it to the spacing that written produces.
        EXPECT_EQ(written(update), hex(unhex(c.bytes)));

        const std::string bytes = unhex(c.bytes);
        stream_in_mem in(bytes.data(), bytes.size());
        ASSERT_EQ(in.u8(), 0);
        EXPECT_EQ(read_update_header(in, true), 1u);
        // The compact form was agreed in both cases, so the message's own flag byte decides, and
        // it must be applied before the rectangle header and the items are read.
        EXPECT_EQ(in.compact, c.compact);
        rect_header h;
        read_rect_header(in, h);
        EXPECT_EQ(h, (rect_header{0, 1, 2, 0, encoding::back_buffer}));
        for (const rect_header &item : items)
            EXPECT_EQ(read_back_buffer_item(in), item);
        EXPECT_EQ(in.available(), 0u);
    }
}
