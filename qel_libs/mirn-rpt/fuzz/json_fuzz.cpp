// libFuzzer target: the JSON text reader and the element's packet form.
// A text that parses is written back and read again: the element is equal
// when every text in it is UTF-8 of the Basic Multilingual Plane (the writer
// skips bytes that are not UTF-8, and a surrogate pair does not come back),
// and in any case the text settles within two rewrites. Every parsed element
// survives push and pop (text and binary). Bytes popped as a packet either give an element that survives the
// same round trip or a mirn::exception, never a crash.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_element.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using qeljson::element;

// Well-formed UTF-8 of at most three bytes a character, no surrogate.
bool bmp_utf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))))
            return false;
        i += n;
    }
    return true;
}

bool all_texts_bmp(const element &e)
{
    if (const std::string *s = e.string_value())
        return bmp_utf8(*s);
    if (const element::array_t *items = e.array_value()) {
        for (const element &item : *items)
            if (!all_texts_bmp(item))
                return false;
    }
    if (const element::object_t *members = e.object_value()) {
        for (const auto &[name, value] : *members)
            if (!bmp_utf8(name) || !all_texts_bmp(value))
                return false;
    }
    return true;
}

void check_packet_round_trip(const element &e)
{
    for (bool binary : {false, true}) {
        mirn::netbuf packet;
        e.push(packet);
        element back;
        back.pop(packet, binary);
        QEL_FUZZ_CHECK(packet.size() == 0);
        QEL_FUZZ_CHECK(back.equal(e));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);

    element parsed;
    bool ok = true;
    try {
        element::parse_json(parsed, text, size);
    } catch (const mirn::exception &) {
        ok = false;
    }
    if (ok) {
        const std::string written = parsed.to_javascript();
        element again;
        element::parse_json(again, written.data(), written.size());
        if (all_texts_bmp(parsed)) {
            QEL_FUZZ_CHECK(again.equal(parsed));
            QEL_FUZZ_CHECK(again.to_javascript() == written);
        }
        // A lone low surrogate comes back as three bytes that the next
        // write skips, so a lossy text settles after two rewrites.
        std::string text = written;
        bool settled = false;
        for (int round = 0; round < 3 && !settled; ++round) {
            element next;
            element::parse_json(next, text.data(), text.size());
            std::string next_text = next.to_javascript();
            settled = next_text == text;
            text = std::move(next_text);
        }
        QEL_FUZZ_CHECK(settled);
        check_packet_round_trip(parsed);
    }

    // The same bytes as a packet, in both modes.
    for (bool binary : {false, true}) {
        mirn::netbuf packet = mirn::netbuf::from_string(std::string(text, size));
        element popped;
        try {
            popped.pop(packet, binary);
        } catch (const mirn::exception &) {
            continue;
        }
        check_packet_round_trip(popped);
    }
    return 0;
}
