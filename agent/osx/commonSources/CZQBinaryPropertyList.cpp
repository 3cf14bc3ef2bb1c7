// The reader of binary property lists ("bplist00"): a header, the objects, a
// table of object offsets and a 32-byte trailer giving the table's place, the
// width of its entries and of object references, the number of objects and
// the top object. Every number taken from the file is checked against the
// file before it is used, so a file that lies about itself ends the read with
// a reason, never a read outside it, a loop or an allocation it did not pay
// for with its own bytes.
#include "CZQPropertyListX.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
// Shared objects make a tree larger than its file; past these the file is
// refused rather than expanded without end.
constexpr size_t kMaxValues = size_t(1) << 20;
constexpr size_t kMaxTextBytes = size_t(64) << 20;
// Seconds from the Unix epoch to the reference date 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDate = 978307200.0;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const unsigned char *bytes, size_t size)
{
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (size - i == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void appendUtf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The shortest decimal text that reads back as the same number, in the
// words an XML property list uses for the values without digits.
template <typename Float> std::string realText(Float value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string int128Text(unsigned __int128 magnitude, bool negative)
{
    char digits[48];
    size_t n = 0;
    do {
        digits[n++] = char('0' + int(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    std::string out = negative ? "-" : "";
    while (n > 0)
        out += digits[--n];
    return out;
}

} // namespace

struct CZQBinaryPropertyListReader
{
    const unsigned char *data = nullptr;
    size_t objectsEnd = 0; // where the offset table starts: objects lie before it
    size_t offsetSize = 0;
    size_t refSize = 0;
    uint64_t objectCount = 0;
    size_t tableOffset = 0;
    std::vector<char> onPath;
    size_t values = 0;
    size_t textBytes = 0;
    std::string why;

    bool fail(const char *reason)
    {
        if (why.empty())
            why = reason;
        return false;
    }

    uint64_t number(size_t at, size_t width) const
    {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i)
            v = v << 8 | data[at + i];
        return v;
    }

    // The object's place from the offset table.
    bool offsetOf(uint64_t object, size_t &at)
    {
        const uint64_t offset = number(tableOffset + size_t(object) * offsetSize, offsetSize);
        if (offset < kHeaderSize || offset >= objectsEnd)
            return fail("an offset outside the file");
        at = size_t(offset);
        return true;
    }

    // The count of a marker whose low nibble is 15: an integer object
    // follows it. `at` moves past what was read.
    bool countOf(unsigned char marker, size_t &at, uint64_t &count)
    {
        count = marker & 0x0F;
        if (count != 0x0F)
            return true;
        if (at >= objectsEnd)
            return fail("a count beyond the file's size");
        const unsigned char intMarker = data[at++];
        const size_t width = size_t(1) << (intMarker & 0x0F);
        if ((intMarker & 0xF0) != 0x10 || width > 8)
            return fail("a count that is not an integer");
        if (objectsEnd - at < width)
            return fail("a count beyond the file's size");
        count = number(at, width);
        at += width;
        return true;
    }

    // `count` items of `width` bytes each at `at`, inside the objects.
    bool fits(size_t at, uint64_t count, size_t width)
    {
        if (at > objectsEnd || count > (objectsEnd - at) / width)
            return fail("a count beyond the file's size");
        return true;
    }

    bool text(CZQPropertyListX &out, CZQPropertyListX::Type type, std::string value)
    {
        textBytes += value.size();
        if (textBytes > kMaxTextBytes)
            return fail("more text than a property list may hold");
        out.mType = type;
        out.mText = std::move(value);
        return true;
    }

    bool ref(size_t at, uint64_t &object)
    {
        object = number(at, refSize);
        if (object >= objectCount)
            return fail("a reference outside the file");
        return true;
    }

    bool value(uint64_t object, int depth, CZQPropertyListX &out)
    {
        if (depth > CZQPropertyListX::kMaxBinaryDepth)
            return fail("nesting deeper than 512");
        if (onPath[size_t(object)])
            return fail("a cycle");
        if (++values > kMaxValues)
            return fail("more values than a property list may hold");
        size_t at = 0;
        if (!offsetOf(object, at))
            return false;
        const unsigned char marker = data[at++];
        const unsigned kind = marker >> 4;
        switch (kind) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09) {
                out = CZQPropertyListX::boolean(marker == 0x09);
                return true;
            }
            return fail("an object of an unknown kind");
        case 0x1: { // integers: 1, 2 and 4 bytes unsigned, 8 and 16 signed
            const unsigned power = marker & 0x0F;
            if (power > 4)
                return fail("an integer of an unknown width");
            const size_t width = size_t(1) << power;
            if (!fits(at, 1, width))
                return false;
            if (width == 16) {
                const unsigned __int128 v = (unsigned __int128)number(at, 8) << 64 | number(at + 8, 8);
                const bool negative = (v >> 127) != 0;
                return text(out, CZQPropertyListX::INTEGER, int128Text(negative ? ~v + 1 : v, negative));
            }
            const uint64_t v = number(at, width);
            return text(out, CZQPropertyListX::INTEGER,
                        width == 8 ? std::to_string(int64_t(v)) : std::to_string(v));
        }
        case 0x2: { // reals: 4 or 8 bytes
            const unsigned power = marker & 0x0F;
            if (power != 2 && power != 3)
                return fail("a real of an unknown width");
            const size_t width = size_t(1) << power;
            if (!fits(at, 1, width))
                return false;
            const uint64_t bits = number(at, width);
            if (width == 4) {
                const uint32_t narrow = uint32_t(bits);
                float f;
                std::memcpy(&f, &narrow, sizeof f);
                return text(out, CZQPropertyListX::REAL, realText(f));
            }
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return text(out, CZQPropertyListX::REAL, realText(d));
        }
        case 0x3: { // a date: seconds from the reference date as 8-byte real
            if (marker != 0x33)
                return fail("an object of an unknown kind");
            if (!fits(at, 1, 8))
                return false;
            const uint64_t bits = number(at, 8);
            double seconds;
            std::memcpy(&seconds, &bits, sizeof seconds);
            const double unix = std::floor(seconds + kReferenceDate);
            // Years 1 to 9999: what the four-digit form can show.
            if (!std::isfinite(unix) || unix < -62135596800.0 || unix > 253402300799.0)
                return fail("a date out of range");
            const time_t t = time_t(unix);
            struct tm utc{};
            if (!gmtime_r(&t, &utc))
                return fail("a date out of range");
            char buffer[80]; // room for any int, though the years are 1 to 9999
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
            return text(out, CZQPropertyListX::DATE, buffer);
        }
        case 0x4: { // data, as the base64 text an XML list holds
            uint64_t count = 0;
            if (!countOf(marker, at, count) || !fits(at, count, 1))
                return false;
            if (count / 3 * 4 + textBytes > kMaxTextBytes)
                return fail("more text than a property list may hold");
            return text(out, CZQPropertyListX::DATA, base64(data + at, size_t(count)));
        }
        case 0x5:   // ASCII; bytes past it read as Latin-1
        case 0x7: { // UTF-8
            uint64_t count = 0;
            if (!countOf(marker, at, count) || !fits(at, count, 1))
                return false;
            if (kind == 0x7)
                return text(out, CZQPropertyListX::STRING, std::string(reinterpret_cast<const char *>(data + at), count));
            std::string s;
            s.reserve(size_t(count));
            for (size_t i = 0; i < count; ++i)
                appendUtf8(s, data[at + i]);
            return text(out, CZQPropertyListX::STRING, std::move(s));
        }
        case 0x6: { // UTF-16, big-endian, `count` code units
            uint64_t count = 0;
            if (!countOf(marker, at, count) || !fits(at, count, 2))
                return false;
            std::string s;
            s.reserve(size_t(count));
            for (size_t i = 0; i < count; ++i) {
                uint32_t c = uint32_t(number(at + 2 * i, 2));
                if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
                    const uint32_t low = uint32_t(number(at + 2 * (i + 1), 2));
                    if (low >= 0xDC00 && low < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        ++i;
                    }
                }
                if (c >= 0xD800 && c < 0xE000)
                    c = 0xFFFD; // a half pair alone
                appendUtf8(s, c);
            }
            return text(out, CZQPropertyListX::STRING, std::move(s));
        }
        case 0x8: { // a keyed archive's object id, as its XML form shows it
            const size_t width = size_t(marker & 0x0F) + 1;
            if (width > 8 || !fits(at, 1, width))
                return fail("an object of an unknown kind");
            CZQPropertyListX id;
            if (!text(id, CZQPropertyListX::INTEGER, std::to_string(number(at, width))))
                return false;
            out = CZQPropertyListX::dictionary();
            out.mEntries.emplace_back("CF$UID", std::move(id));
            return true;
        }
        case 0xA:   // array
        case 0xC: { // set: read as an array, as its XML form has none
            uint64_t count = 0;
            if (!countOf(marker, at, count) || !fits(at, count, refSize))
                return false;
            if (count > kMaxValues - values)
                return fail("more values than a property list may hold");
            out = CZQPropertyListX::array();
            out.mItems.reserve(size_t(count));
            onPath[size_t(object)] = 1;
            for (size_t i = 0; i < count; ++i) {
                uint64_t child = 0;
                if (!ref(at + i * refSize, child) || !value(child, depth + 1, out.mItems.emplace_back()))
                    return false;
            }
            onPath[size_t(object)] = 0;
            return true;
        }
        case 0xD: { // dictionary: the key references, then the value references
            uint64_t count = 0;
            if (!countOf(marker, at, count))
                return false;
            if (count > UINT64_MAX / 2)
                return fail("a count beyond the file's size");
            if (!fits(at, count * 2, refSize))
                return false;
            if (count > kMaxValues - values)
                return fail("more values than a property list may hold");
            out = CZQPropertyListX::dictionary();
            out.mEntries.reserve(size_t(count));
            std::unordered_map<std::string, size_t> seen; // a repeated key replaces the earlier value
            onPath[size_t(object)] = 1;
            for (size_t i = 0; i < count; ++i) {
                uint64_t keyObject = 0, valueObject = 0;
                CZQPropertyListX key, item;
                if (!ref(at + i * refSize, keyObject) || !ref(at + (size_t(count) + i) * refSize, valueObject) ||
                    !value(keyObject, depth + 1, key))
                    return false;
                if (key.mType != CZQPropertyListX::STRING)
                    return fail("a key that is not a string");
                if (!value(valueObject, depth + 1, item))
                    return false;
                const auto [place, added] = seen.emplace(key.mText, out.mEntries.size());
                if (added)
                    out.mEntries.emplace_back(std::move(key.mText), std::move(item));
                else
                    out.mEntries[place->second].second = std::move(item);
            }
            onPath[size_t(object)] = 0;
            return true;
        }
        default:
            return fail("an object of an unknown kind");
        }
    }

    bool read(const std::string &bytes, CZQPropertyListX &out)
    {
        if (bytes.size() < kHeaderSize || bytes.compare(0, 6, "bplist") != 0)
            return fail("not a binary property list");
        if (bytes.compare(6, 2, "00") != 0)
            return fail("a binary property list of an unknown version");
        if (bytes.size() < kHeaderSize + 1 + kTrailerSize)
            return fail("no trailer");
        data = reinterpret_cast<const unsigned char *>(bytes.data());
        const size_t trailer = bytes.size() - kTrailerSize;
        offsetSize = data[trailer + 6];
        refSize = data[trailer + 7];
        objectCount = number(trailer + 8, 8);
        const uint64_t top = number(trailer + 16, 8);
        const uint64_t table = number(trailer + 24, 8);
        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
            return fail("a trailer with widths out of range");
        if (table < kHeaderSize + 1 || table > trailer)
            return fail("an offset outside the file");
        if (objectCount == 0 || objectCount > (trailer - table) / offsetSize)
            return fail("a count beyond the file's size");
        if (top >= objectCount)
            return fail("a reference outside the file");
        tableOffset = size_t(table);
        objectsEnd = tableOffset;
        onPath.assign(size_t(objectCount), 0);
        CZQPropertyListX parsed;
        if (!value(top, 1, parsed))
            return false;
        out = std::move(parsed);
        return true;
    }
};

bool CZQPropertyListX::fromBinary(const std::string &bytes, CZQPropertyListX &out, std::string *why)
{
    CZQBinaryPropertyListReader reader;
    if (reader.read(bytes, out))
        return true;
    if (why)
        *why = reader.why;
    return false;
}
