// libFuzzer target: the binary property-list reader. A list either is
// refused with a reason (output untouched) or gives a value nested no deeper
// than the limit and no larger than the value limit; reading the same bytes
// again gives the same value, and a value whose texts XML can carry reads
// back from its XML form unchanged.
#include "CZQPropertyListX.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Valid UTF-8 of characters XML 1.0 allows, without the carriage return
// that an XML reader turns into a line feed.
bool xmlClean(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n')
                return false;
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > text.size())
            return false;
        uint32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (next & 0x3F);
        }
        const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        i += length;
    }
    return true;
}

// Depth, size and cleanliness without recursion, so a deep value cannot
// overflow the checker's own stack.
bool checkValue(const CZQPropertyListX &root)
{
    bool clean = true;
    size_t values = 0;
    std::vector<std::pair<const CZQPropertyListX *, int>> todo{{&root, 1}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        ++values;
        QEL_FUZZ_CHECK(depth <= CZQPropertyListX::kMaxBinaryDepth);
        QEL_FUZZ_CHECK(value->type() != CZQPropertyListX::NONE);
        // The XML reader has a lower nesting limit of its own.
        clean = clean && xmlClean(value->text()) && depth < CZQPropertyListX::kMaxDepth;
        for (const auto &[key, item] : value->entries()) {
            clean = clean && xmlClean(key);
            todo.push_back({&item, depth + 1});
        }
        for (size_t i = 0; i < value->size(); ++i)
            todo.push_back({value->at(i), depth + 1});
    }
    QEL_FUZZ_CHECK(values <= (size_t(1) << 20));
    return clean;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    // Most mutations of a seed keep its header; those that do not test
    // nothing new.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.compare(0, 8, "bplist00") != 0)
        bytes.insert(0, "bplist00");

    CZQPropertyListX value = CZQPropertyListX::string("untouched");
    std::string why;
    if (!CZQPropertyListX::fromBinary(bytes, value, &why)) {
        QEL_FUZZ_CHECK(!why.empty());
        QEL_FUZZ_CHECK(value.isString() && value.text() == "untouched");
        return 0;
    }
    const bool clean = checkValue(value);
    const std::string xml = value.toXML();
    CZQPropertyListX again;
    QEL_FUZZ_CHECK(CZQPropertyListX::parse(bytes, again));
    QEL_FUZZ_CHECK(again.toXML() == xml);
    if (clean) {
        CZQPropertyListX fromXml;
        QEL_FUZZ_CHECK(CZQPropertyListX::fromXML(xml, fromXml));
        QEL_FUZZ_CHECK(fromXml.toXML() == xml);
    }
    return 0;
}
