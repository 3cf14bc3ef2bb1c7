/*
 * Checks the message layout in both directions: compose() against bytes written out in hex, and
 * getBodyInfo() against header lengths put in by hand. A message is a 24-byte header of three
 * 8-byte fields (total length, category, command) followed by the body. The total counts the
 * header too.
 */
#include "CYNX2LocalIOBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Spaces may stand only between byte pairs; they group the fields for the reader and add no bytes.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

} // namespace

TEST(CYNX2LocalIOBuffer, ComposesHeaderAndBodyAsOnTheWire)
{
    struct Case {
        const char *command;
        std::string body;
        const char *wire;
    };
    // Numbers go out lowest byte first, so the letters of a code appear reversed: "log*" is 2a 67
    // 6f 6c. With the 13-byte body the total is 24 + 13 = 37, or 0x25.
    const Case cases[] = {
        {"logo", std::string("\0\0\0\0\0\0\0\0", 8),
         "2000000000000000 2a676f6c00000000 6f676f6c00000000 0000000000000000"},
        {"logi", std::string("\x05\0\0\0\0\0\0\0alice", 13),
         "2500000000000000 2a676f6c00000000 69676f6c00000000 0500000000000000 616c696365"},
        {"logi", "", "1800000000000000 2a676f6c00000000 69676f6c00000000"},
    };
    for (const Case &c : cases) {
        CYNX2LocalIOBuffer buffer;
        char code[5] = {};
        std::copy(c.command, c.command + 4, code);
        const uint64_t command = (uint64_t(uint8_t(code[0])) << 24) | (uint64_t(uint8_t(code[1])) << 16) |
                                 (uint64_t(uint8_t(code[2])) << 8) | uint64_t(uint8_t(code[3]));
        buffer.compose(CYNX2LocalIOBuffer::fourCC("log*"), command,
                       std::vector<uint8_t>(c.body.begin(), c.body.end()));
        EXPECT_EQ(buffer.bytes(), hex(c.wire)) << c.wire;
        EXPECT_EQ(buffer.getCategory(), 0x6C6F672Au);
        EXPECT_EQ(buffer.getCommand(), command);
    }
    EXPECT_EQ(CYNX2LocalIOBuffer::fourCC("logi"), 0x6C6F6769u);
    EXPECT_EQ(CYNX2LocalIOBuffer::fourCC("logo"), 0x6C6F676Fu);
}

TEST(CYNX2LocalIOBuffer, BodyFollowsTheTotalLengthAndRefusesMalformedOnes)
{
    struct Case {
        uint64_t total;
        bool ok;
        int64_t bodyLength;
    };
    // 24 is the smallest valid total, a header alone, and kMaxMessageLength itself is still
    // accepted.
    const Case cases[] = {
        {24, true, 0},
        {32, true, 8},
        {20, false, 0},
        {0, false, 0},
        {CYNX2LocalIOBuffer::kMaxMessageLength, true, int64_t(CYNX2LocalIOBuffer::kMaxMessageLength) - 24},
        {CYNX2LocalIOBuffer::kMaxMessageLength + 1, false, 0},
        {~uint64_t(0), false, 0},
    };
    for (const Case &c : cases) {
        CYNX2LocalIOBuffer buffer;
        uint8_t *start = nullptr;
        int64_t length = 0;
        ASSERT_TRUE(buffer.getHeaderInfo(start, length));
        ASSERT_EQ(length, 24);
        // The header pointer leads into the buffer itself, so this is how a received length gets
        // in. getBodyInfo() then reads it, sizes the buffer to the total and puts the body's place
        // in the same two variables.
        std::memcpy(start, &c.total, sizeof(c.total));
        EXPECT_EQ(buffer.getBodyInfo(start, length), c.ok) << c.total;
        if (c.ok) {
            EXPECT_EQ(length, c.bodyLength);
            // An accepted message without a body gives a null start, so success must be read from
            // the return value and not from the pointer.
            EXPECT_EQ(start == nullptr, c.bodyLength == 0);
            EXPECT_EQ(buffer.bytes().size(), c.total);
        }
    }
}
