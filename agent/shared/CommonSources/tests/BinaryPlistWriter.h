#pragma once
// Builds binary property lists ("bplist00") for tests and benchmarks: objects
// are added one at a time and named by their number; finish() lays out the
// header, the objects, the offset table and the trailer with the widths
// asked for. fromModel() writes a whole value, every object once, so the
// same data can be read in both forms.
#include "CZQPropertyListX.h"

#include <Poco/Base64Decoder.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

// The widths and fields of a list's trailer.
struct BinaryPlistTrailer
{
    int offsetSize = 2;
    int refSize = 2;
    // Fields a test may falsify; -1: the true value.
    int64_t objectCount = -1;
    int64_t top = 0;
    int64_t tableOffset = -1;
};

class BinaryPlistWriter
{
public:
    using Trailer = BinaryPlistTrailer;

    size_t boolean(bool on) { return add(std::string(1, char(on ? 0x09 : 0x08))); }
    size_t integer(int64_t v) { return add(std::string(1, char(0x13)) + be(uint64_t(v), 8)); }
    size_t real(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return add(std::string(1, char(0x23)) + be(bits, 8));
    }
    size_t date(double secondsFrom2001)
    {
        uint64_t bits;
        std::memcpy(&bits, &secondsFrom2001, sizeof bits);
        return add(std::string(1, char(0x33)) + be(bits, 8));
    }
    size_t data(const std::string &bytes) { return add(sized(0x40, bytes.size()) + bytes); }
    size_t ascii(const std::string &text) { return add(sized(0x50, text.size()) + text); }
    size_t utf16(const std::u16string &units)
    {
        std::string bytes;
        for (char16_t u : units)
            bytes += be(u, 2);
        return add(sized(0x60, units.size()) + bytes);
    }
    size_t array(const std::vector<size_t> &items) { return add(sized(0xA0, items.size()), items); }
    size_t dict(const std::vector<size_t> &keys, const std::vector<size_t> &values)
    {
        std::vector<size_t> refs = keys;
        refs.insert(refs.end(), values.begin(), values.end());
        return add(sized(0xD0, keys.size()), refs);
    }
    // Raw bytes of one object, references (written at the trailer's width) after them.
    size_t add(std::string head, std::vector<size_t> refs = {})
    {
        mObjects.push_back({std::move(head), std::move(refs)});
        return mObjects.size() - 1;
    }
    // Replaces object `n` (to make a reference point back, say).
    void set(size_t n, std::string head, std::vector<size_t> refs = {}) { mObjects[n] = {std::move(head), std::move(refs)}; }
    size_t count() const { return mObjects.size(); }

    std::string finish(const Trailer &t = Trailer()) const
    {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const Object &o : mObjects) {
            offsets.push_back(out.size());
            out += o.head;
            for (size_t r : o.refs)
                out += be(r, t.refSize);
        }
        const uint64_t table = out.size();
        for (uint64_t offset : offsets)
            out += be(offset, t.offsetSize);
        out += std::string(6, '\0');
        out += char(t.offsetSize);
        out += char(t.refSize);
        out += be(t.objectCount < 0 ? mObjects.size() : uint64_t(t.objectCount), 8);
        out += be(uint64_t(t.top), 8);
        out += be(t.tableOffset < 0 ? table : uint64_t(t.tableOffset), 8);
        return out;
    }

    // The whole of `value` as a binary list: strings of ASCII as such,
    // others in UTF-16; the top object is object 0.
    static std::string fromModel(const CZQPropertyListX &value)
    {
        BinaryPlistWriter w;
        w.add(std::string()); // the top, filled once its children are known
        std::vector<size_t> refs;
        std::string head = w.encode(value, &refs);
        w.set(0, std::move(head), std::move(refs));
        Trailer t;
        t.offsetSize = 4;
        t.refSize = 4;
        return w.finish(t);
    }

    static std::string be(uint64_t v, int width)
    {
        std::string out(size_t(width), '\0');
        for (int i = width - 1; i >= 0; --i, v >>= 8)
            out[size_t(i)] = char(v & 0xFF);
        return out;
    }

    // A marker with its count: in the low nibble, or 15 and an integer object.
    static std::string sized(unsigned marker, size_t count)
    {
        if (count < 15)
            return std::string(1, char(marker | count));
        return std::string(1, char(marker | 0x0F)) + char(0x13) + be(count, 8);
    }

private:
    struct Object
    {
        std::string head;
        std::vector<size_t> refs;
    };

    // The head of `value`'s object; its children are added and their
    // numbers put in `refs` (at the end, as a container's are).
    std::string encode(const CZQPropertyListX &value, std::vector<size_t> *refs)
    {
        auto child = [&](const CZQPropertyListX &item) {
            const size_t n = add(std::string());
            std::vector<size_t> itemRefs;
            std::string head = encode(item, &itemRefs);
            set(n, std::move(head), std::move(itemRefs));
            return n;
        };
        switch (value.type()) {
        case CZQPropertyListX::DICTIONARY: {
            std::vector<size_t> keys, values;
            for (const auto &[key, item] : value.entries()) {
                keys.push_back(child(CZQPropertyListX::string(key)));
                values.push_back(child(item));
            }
            *refs = keys;
            refs->insert(refs->end(), values.begin(), values.end());
            return sized(0xD0, keys.size());
        }
        case CZQPropertyListX::ARRAY:
            for (size_t i = 0; i < value.size(); ++i)
                refs->push_back(child(*value.at(i)));
            return sized(0xA0, value.size());
        case CZQPropertyListX::BOOLEAN: return std::string(1, char(value.booleanValue() ? 0x09 : 0x08));
        case CZQPropertyListX::INTEGER:
            return std::string(1, char(0x13)) + be(uint64_t(std::strtoll(value.text().c_str(), nullptr, 10)), 8);
        case CZQPropertyListX::REAL: {
            const double d = std::strtod(value.text().c_str(), nullptr);
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return std::string(1, char(0x23)) + be(bits, 8);
        }
        case CZQPropertyListX::DATE: {
            struct tm utc{};
            strptime(value.text().c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
            const double d = double(timegm(&utc)) - 978307200.0;
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return std::string(1, char(0x33)) + be(bits, 8);
        }
        case CZQPropertyListX::DATA: {
            std::istringstream in(value.text());
            Poco::Base64Decoder decoder(in);
            const std::string bytes((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
            return sized(0x40, bytes.size()) + bytes;
        }
        default: {
            const std::string &text = value.text();
            bool plain = true;
            for (unsigned char c : text)
                plain = plain && c < 0x80;
            if (plain)
                return sized(0x50, text.size()) + text;
            std::string bytes;
            size_t units = 0;
            for (size_t i = 0; i < text.size();) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                const int length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                uint32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
                for (int k = 1; k < length && i + size_t(k) < text.size(); ++k)
                    cp = cp << 6 | (static_cast<unsigned char>(text[i + size_t(k)]) & 0x3F);
                i += c < 0x80 ? 1 : size_t(length);
                if (c < 0x80)
                    cp = c;
                if (cp >= 0x10000) {
                    cp -= 0x10000;
                    bytes += be(0xD800 + (cp >> 10), 2) + be(0xDC00 + (cp & 0x3FF), 2);
                    units += 2;
                } else {
                    bytes += be(cp, 2);
                    ++units;
                }
            }
            return sized(0x60, units) + bytes;
        }
        }
    }

    std::vector<Object> mObjects;
};
