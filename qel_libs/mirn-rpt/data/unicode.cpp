#include "unicode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <mirn-rpt/core/exception.h>

static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit units");

namespace xstd_llvm {

namespace {

constexpr UTF32 replacement_char = 0xFFFD;
constexpr UTF32 max_bmp = 0xFFFF;
constexpr UTF32 max_utf16 = 0x10FFFF;
constexpr UTF32 max_legal_utf32 = 0x10FFFF;
constexpr UTF32 sur_high_start = 0xD800, sur_high_end = 0xDBFF;
constexpr UTF32 sur_low_start = 0xDC00, sur_low_end = 0xDFFF;
constexpr int half_shift = 10;
constexpr UTF32 half_base = 0x10000, half_mask = 0x3FF;

int trailing_bytes(UTF8 lead)
{
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

const UTF32 offsets_from_utf8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                    0x03C82080UL, 0xFA082080UL, 0x82082080UL};
const UTF8 first_byte_mark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

bool is_legal_utf8(const UTF8 *source, int length)
{
    UTF8 a;
    const UTF8 *p = source + length;
    switch (length) {
    default:
        return false;
    case 4:
        if ((a = *--p) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 3:
        if ((a = *--p) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 2:
        if ((a = *--p) > 0xBF)
            return false;
        switch (*source) {
        case 0xE0:
            if (a < 0xA0)
                return false;
            break;
        case 0xED:
            if (a > 0x9F)
                return false;
            break;
        case 0xF0:
            if (a < 0x90)
                return false;
            break;
        case 0xF4:
            if (a > 0x8F)
                return false;
            break;
        default:
            if (a < 0x80)
                return false;
        }
        [[fallthrough]];
    case 1:
        if (*source >= 0x80 && *source < 0xC2)
            return false;
    }
    return *source <= 0xF4;
}

// Decodes one UTF-8 sequence of `extra` + 1 bytes already checked legal.
UTF32 decode_utf8(const UTF8 *&source, int extra)
{
    UTF32 ch = 0;
    for (int i = extra; i > 0; --i) {
        ch += *source++;
        ch <<= 6;
    }
    ch += *source++;
    return ch - offsets_from_utf8[extra];
}

// Reads the UTF-8 sequence at source into ch and steps over it; false, with
// the result set and source left in place, when the sequence is cut off by
// the end or is not legal.
bool next_utf8(const UTF8 *&source, const UTF8 *end, UTF32 &ch, ConversionResult &result)
{
    const int extra = trailing_bytes(*source);
    if (extra >= end - source) {
        result = sourceExhausted;
        return false;
    }
    if (!is_legal_utf8(source, extra + 1)) {
        result = sourceIllegal;
        return false;
    }
    ch = decode_utf8(source, extra);
    return true;
}

} // namespace

ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd, UTF16 **targetStart,
                                    UTF16 *targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF8 *source = *sourceStart;
    UTF16 *target = *targetStart;
    while (source < sourceEnd) {
        const UTF8 *start = source;
        UTF32 ch = 0;
        if (!next_utf8(source, sourceEnd, ch, result))
            break;
        if (target >= targetEnd) {
            source = start;
            result = targetExhausted;
            break;
        }
        if (ch <= max_bmp) {
            if (ch >= sur_high_start && ch <= sur_low_end) {
                if (flags == strictConversion) {
                    source = start;
                    result = sourceIllegal;
                    break;
                }
                *target++ = UTF16(replacement_char);
            } else {
                *target++ = UTF16(ch);
            }
        } else if (ch > max_utf16) {
            if (flags == strictConversion) {
                result = sourceIllegal;
                source = start;
                break;
            }
            *target++ = UTF16(replacement_char);
        } else {
            if (target + 1 >= targetEnd) {
                source = start;
                result = targetExhausted;
                break;
            }
            ch -= half_base;
            *target++ = UTF16((ch >> half_shift) + sur_high_start);
            *target++ = UTF16((ch & half_mask) + sur_low_start);
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF8toUTF32(const UTF8 **sourceStart, const UTF8 *sourceEnd, UTF32 **targetStart,
                                    UTF32 *targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF8 *source = *sourceStart;
    UTF32 *target = *targetStart;
    while (source < sourceEnd) {
        const UTF8 *start = source;
        UTF32 ch = 0;
        if (!next_utf8(source, sourceEnd, ch, result))
            break;
        if (target >= targetEnd) {
            source = start;
            result = targetExhausted;
            break;
        }
        if (ch <= max_legal_utf32) {
            if (ch >= sur_high_start && ch <= sur_low_end) {
                if (flags == strictConversion) {
                    source = start;
                    result = sourceIllegal;
                    break;
                }
                *target++ = replacement_char;
            } else {
                *target++ = ch;
            }
        } else {
            result = sourceIllegal;
            *target++ = replacement_char;
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF16toUTF32(const UTF16 **sourceStart, const UTF16 *sourceEnd, UTF32 **targetStart,
                                     UTF32 *targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF16 *source = *sourceStart;
    UTF32 *target = *targetStart;
    while (source < sourceEnd) {
        const UTF16 *old = source;
        UTF32 ch = *source++;
        if (ch >= sur_high_start && ch <= sur_high_end) {
            if (source < sourceEnd) {
                UTF32 ch2 = *source;
                if (ch2 >= sur_low_start && ch2 <= sur_low_end) {
                    ch = ((ch - sur_high_start) << half_shift) + (ch2 - sur_low_start) + half_base;
                    ++source;
                } else if (flags == strictConversion) {
                    --source;
                    result = sourceIllegal;
                    break;
                }
            } else {
                --source;
                result = sourceExhausted;
                break;
            }
        } else if (flags == strictConversion && ch >= sur_low_start && ch <= sur_low_end) {
            --source;
            result = sourceIllegal;
            break;
        }
        if (target >= targetEnd) {
            source = old;
            result = targetExhausted;
            break;
        }
        *target++ = ch;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF16(const UTF32 **sourceStart, const UTF32 *sourceEnd, UTF16 **targetStart,
                                     UTF16 *targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF32 *source = *sourceStart;
    UTF16 *target = *targetStart;
    while (source < sourceEnd) {
        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        UTF32 ch = *source++;
        if (ch <= max_bmp) {
            if (ch >= sur_high_start && ch <= sur_low_end) {
                if (flags == strictConversion) {
                    --source;
                    result = sourceIllegal;
                    break;
                }
                *target++ = UTF16(replacement_char);
            } else {
                *target++ = UTF16(ch);
            }
        } else if (ch > max_legal_utf32) {
            if (flags == strictConversion)
                result = sourceIllegal;
            else
                *target++ = UTF16(replacement_char);
        } else {
            if (target + 1 >= targetEnd) {
                --source;
                result = targetExhausted;
                break;
            }
            ch -= half_base;
            *target++ = UTF16((ch >> half_shift) + sur_high_start);
            *target++ = UTF16((ch & half_mask) + sur_low_start);
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF8(const UTF32 **sourceStart, const UTF32 *sourceEnd, UTF8 **targetStart,
                                    UTF8 *targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF32 *source = *sourceStart;
    UTF8 *target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = *source++;
        if (flags == strictConversion && ch >= sur_high_start && ch <= sur_low_end) {
            --source;
            result = sourceIllegal;
            break;
        }
        int bytes;
        if (ch < 0x80) {
            bytes = 1;
        } else if (ch < 0x800) {
            bytes = 2;
        } else if (ch < 0x10000) {
            bytes = 3;
        } else if (ch <= max_legal_utf32) {
            bytes = 4;
        } else {
            bytes = 3;
            ch = replacement_char;
            result = sourceIllegal;
        }
        if (target + bytes > targetEnd) {
            --source;
            result = targetExhausted;
            break;
        }
        target += bytes;
        switch (bytes) {
        case 4:
            *--target = UTF8((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 3:
            *--target = UTF8((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 2:
            *--target = UTF8((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 1:
            *--target = UTF8(ch | first_byte_mark[bytes]);
        }
        target += bytes;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

// ---- adapters and the conversion loop ----

constexpr size_t window = 256;

// Units used in place: a native string or a caller's pointer and count.
template <class T>
class native_raw_input {
public:
    native_raw_input(const T *data, size_t count) : m_data(data), m_left(count) {}
    bool empty() const { return m_left == 0; }
    const T *data() const { return m_data; }
    size_t available() const { return m_left; }
    void move(size_t n)
    {
        if (n > m_left)
            throw mirn::exception::function("move");
        m_data += n;
        m_left -= n;
    }

private:
    const T *m_data;
    size_t m_left;
};

// Units held in the bytes of a string in a given byte order: used in place
// when they are little-endian and aligned, else copied in 256-unit windows.
template <class T>
class convert_input {
public:
    convert_input(const std::string &bytes, bool little_endian)
        : m_bytes(bytes.data()), m_units(bytes.size() / sizeof(T)),
          m_in_place(little_endian && std::endian::native == std::endian::little &&
                     reinterpret_cast<uintptr_t>(bytes.data()) % alignof(T) == 0),
          m_swap(little_endian != (std::endian::native == std::endian::little))
    {
        load();
    }
    bool empty() const { return m_pos == m_units; }
    const T *data() const
    {
        return m_in_place ? reinterpret_cast<const T *>(m_bytes) + m_pos : m_window;
    }
    size_t available() const { return m_in_place ? m_units - m_pos : m_loaded; }
    void move(size_t n)
    {
        if (n > available())
            throw mirn::exception::function("move");
        m_pos += n;
        load();
    }

private:
    void load()
    {
        if (m_in_place)
            return;
        m_loaded = std::min(window, m_units - m_pos);
        std::memcpy(m_window, m_bytes + m_pos * sizeof(T), m_loaded * sizeof(T));
        if (m_swap)
            for (size_t i = 0; i < m_loaded; ++i)
                m_window[i] = swap(m_window[i]);
    }
    static T swap(T v)
    {
        if constexpr (sizeof(T) == 2)
            return T((v >> 8) | (v << 8));
        else
            return __builtin_bswap32(v);
    }

    const char *m_bytes;
    size_t m_units;
    size_t m_pos = 0;
    bool m_in_place;
    bool m_swap;
    size_t m_loaded = 0;
    T m_window[window];
};

template <class T, class S>
struct native_output_ {
    S &out;
    void put(const T *units, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            out.push_back(typename S::value_type(units[i]));
    }
};

template <class T>
struct convert_output {
    std::string &out;
    bool little_endian;
    void put(const T *units, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            T v = units[i];
            char bytes[sizeof(T)];
            for (size_t b = 0; b < sizeof(T); ++b)
                bytes[little_endian ? b : sizeof(T) - 1 - b] = char((v >> (8 * b)) & 0xff);
            out.append(bytes, sizeof(T));
        }
    }
};

template <class T, class Fn>
struct native_callback_output {
    Fn fn;
    void *user;
    void put(const T *units, size_t n) { fn(user, units, n); }
};

template <class S, class D, class In, class Out>
void convert(In &in, Out &out,
             ConversionResult (*routine)(const S **, const S *, D **, D *, ConversionFlags))
{
    while (!in.empty()) {
        const S *start = in.data();
        const S *source = start;
        size_t offered = in.available();
        D buffer[window];
        D *target = buffer;
        ConversionResult result = routine(&source, start + offered, &target, buffer + window, lenientConversion);
        if (target != buffer)
            out.put(buffer, size_t(target - buffer));
        size_t k = size_t(source - start);
        switch (result) {
        case targetExhausted:
            in.move(k);
            break;
        case conversionOK:
        case sourceExhausted:
        case sourceIllegal:
            if (result == sourceIllegal && k < offered)
                in.move(k + 1); // drop the unit the routine stopped at
            else if (k == 0)
                in.move(offered); // an incomplete rest
            else
                in.move(k);
            break;
        default:
            throw mirn::exception::function("convert");
        }
    }
}

// UTF-32 units copied (and swapped) without checking.
template <class In, class Out>
void copy_units(In &in, Out &out)
{
    while (!in.empty()) {
        size_t n = std::min(in.available(), window);
        out.put(in.data(), n);
        in.move(n);
    }
}

} // namespace xstd_llvm

namespace xstd {

using namespace xstd_llvm;

namespace {
const UTF8 *bytes_of(const std::string &s) { return reinterpret_cast<const UTF8 *>(s.data()); }
const UTF32 *units_of(const std::wstring &s) { return reinterpret_cast<const UTF32 *>(s.data()); }
} // namespace

void llvm_convert_utf8_to_w(const std::string &utf8, std::wstring &out)
{
    native_raw_input<UTF8> in(bytes_of(utf8), utf8.size());
    native_output_<UTF32, std::wstring> o{out};
    convert(in, o, &ConvertUTF8toUTF32);
}

void llvm_convert_utf16_to_w(const std::string &utf16, bool little_endian, std::wstring &out)
{
    convert_input<UTF16> in(utf16, little_endian);
    native_output_<UTF32, std::wstring> o{out};
    convert(in, o, &ConvertUTF16toUTF32);
}

void llvm_convert_utf32_to_w(const std::string &utf32, bool little_endian, std::wstring &out)
{
    convert_input<UTF32> in(utf32, little_endian);
    native_output_<UTF32, std::wstring> o{out};
    copy_units(in, o);
}

void llvm_convert_w_to_utf8(const std::wstring &wide, std::string &out)
{
    native_raw_input<UTF32> in(units_of(wide), wide.size());
    native_output_<UTF8, std::string> o{out};
    convert(in, o, &ConvertUTF32toUTF8);
}

void llvm_convert_w_to_utf16(const std::wstring &wide, std::string &out, bool little_endian)
{
    native_raw_input<UTF32> in(units_of(wide), wide.size());
    convert_output<UTF16> o{out, little_endian};
    convert(in, o, &ConvertUTF32toUTF16);
}

void llvm_convert_w_to_utf32(const std::wstring &wide, std::string &out, bool little_endian)
{
    native_raw_input<UTF32> in(units_of(wide), wide.size());
    convert_output<UTF32> o{out, little_endian};
    copy_units(in, o);
}

void llvm_convert_utf8_to_utf16(const std::string &utf8, std::string &out, bool little_endian)
{
    native_raw_input<UTF8> in(bytes_of(utf8), utf8.size());
    convert_output<UTF16> o{out, little_endian};
    convert(in, o, &ConvertUTF8toUTF16);
}

void llvm_convert_utf8_to_native_utf32(const unsigned char *utf8, unsigned long count,
                                       void (*fn)(void *, const unsigned int *, unsigned long), void *user)
{
    native_raw_input<UTF8> in(utf8, count);
    auto call = [fn](void *u, const UTF32 *units, size_t n) { fn(u, units, n); };
    native_callback_output<UTF32, decltype(call)> o{call, user};
    convert(in, o, &ConvertUTF8toUTF32);
}

void llvm_convert_native_utf32_to_utf8(const unsigned int *code_points, unsigned long count,
                                       void (*fn)(void *, const unsigned char *, unsigned long), void *user)
{
    native_raw_input<UTF32> in(code_points, count);
    auto call = [fn](void *u, const UTF8 *bytes, size_t n) { fn(u, bytes, n); };
    native_callback_output<UTF8, decltype(call)> o{call, user};
    convert(in, o, &ConvertUTF32toUTF8);
}

} // namespace xstd
