#include "packet.h"

#include <climits>
#include <cstring>

#include <mirn-rpt/core/exception.h>

namespace mirn {

const char *packet_parse_e = "error parsing packet";
const char *packet_number_too_big_e = "number too big to be stored in native variable";

void packet_throw_parse() { throw exception(packet_parse_e); }

namespace {

[[noreturn]] void throw_too_big() { throw exception(packet_number_too_big_e); }

// Value bytes from the least significant up (none for 0), then the count byte.
int encode(uint64_t magnitude, unsigned char flag, unsigned char out[9])
{
    int n = 0;
    while (magnitude) {
        out[n++] = static_cast<unsigned char>(magnitude & 0xff);
        magnitude >>= 8;
    }
    out[n] = static_cast<unsigned char>(n | flag);
    return n + 1;
}

void push_encoded(netbuf &p, uint64_t magnitude, unsigned char flag)
{
    unsigned char bytes[9];
    int n = encode(magnitude, flag, bytes);
    std::memcpy(p.allocate_back(n), bytes, size_t(n));
}

void push_encoded(std::string &p, uint64_t magnitude, unsigned char flag)
{
    unsigned char bytes[9];
    int n = encode(magnitude, flag, bytes);
    p.append(reinterpret_cast<const char *>(bytes), size_t(n));
}

uint64_t assemble(const unsigned char *bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Checks a value against the target type: `limit` value bytes at most and,
// for a signed type, a result inside its range. On success `value` holds the
// value's bits (the two's complement for a negative one).
bool fits(uint64_t magnitude, int limit, bool is_signed, bool negative, uint64_t &value)
{
    if (!is_signed) {
        value = magnitude;
        return true;
    }
    uint64_t largest = limit >= 8 ? uint64_t(INT64_MAX) : (uint64_t(1) << (8 * limit - 1)) - 1;
    // A negative value's two's-complement negation must come out below 0.
    if (negative ? (magnitude == 0 || magnitude > largest + 1) : magnitude > largest)
        return false;
    value = negative ? 0 - magnitude : magnitude;
    return true;
}

// Every check runs before the value bytes leave the packet for good: a
// netbuf has lost only its count byte when an error is raised, a string
// nothing at all.
uint64_t pop_number(netbuf &p, int limit, bool is_signed)
{
    if (p.empty())
        packet_throw_parse();
    unsigned char count_byte;
    p.take_back(reinterpret_cast<char *>(&count_byte), 1);
    bool negative = is_signed && (count_byte & 0x80);
    int count = is_signed ? (count_byte & 0x7f) : count_byte;
    if (p.size() < count)
        packet_throw_parse();
    if (count > limit)
        throw_too_big();
    unsigned char bytes[8];
    p.take_back(reinterpret_cast<char *>(bytes), count);
    uint64_t value;
    if (!fits(assemble(bytes, count), limit, is_signed, negative, value)) {
        p.append(reinterpret_cast<const char *>(bytes), count); // the error path only
        throw_too_big();
    }
    return value;
}

uint64_t pop_number(std::string &p, int limit, bool is_signed)
{
    if (p.empty())
        packet_throw_parse();
    auto count_byte = static_cast<unsigned char>(p.back());
    bool negative = is_signed && (count_byte & 0x80);
    size_t count = is_signed ? (count_byte & 0x7f) : count_byte;
    if (p.size() - 1 < count)
        packet_throw_parse();
    if (count > size_t(limit))
        throw_too_big();
    const auto *bytes = reinterpret_cast<const unsigned char *>(p.data() + p.size() - 1 - count);
    uint64_t value;
    if (!fits(assemble(bytes, int(count)), limit, is_signed, negative, value))
        throw_too_big();
    p.resize(p.size() - 1 - count);
    return value;
}

template <class P>
bool pop_bool(P &, char last)
{
    if (last == 'T')
        return true;
    if (last == 'F')
        return false;
    packet_throw_parse();
}

} // namespace

void packet_push_unsigned(netbuf &p, uint64_t value) { push_encoded(p, value, 0); }
void packet_push_unsigned(std::string &p, uint64_t value) { push_encoded(p, value, 0); }

void packet_push_signed(netbuf &p, int64_t value)
{
    push_encoded(p, value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0 ? 0x80 : 0);
}

void packet_push_signed(std::string &p, int64_t value)
{
    push_encoded(p, value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0 ? 0x80 : 0);
}

uint64_t packet_pop_unsigned(netbuf &p, int limit) { return pop_number(p, limit, false); }
uint64_t packet_pop_unsigned(std::string &p, int limit) { return pop_number(p, limit, false); }
int64_t packet_pop_signed(netbuf &p, int limit) { return int64_t(pop_number(p, limit, true)); }
int64_t packet_pop_signed(std::string &p, int limit) { return int64_t(pop_number(p, limit, true)); }

void packet_push_bool(netbuf &p, bool value) { p.append(value ? 'T' : 'F'); }
void packet_push_bool(std::string &p, bool value) { p += value ? 'T' : 'F'; }

bool packet_pop_bool(netbuf &p)
{
    if (p.empty())
        packet_throw_parse();
    char last;
    p.take_back(&last, 1);
    return pop_bool(p, last);
}

bool packet_pop_bool(std::string &p)
{
    if (p.empty())
        packet_throw_parse();
    bool value = pop_bool(p, p.back());
    p.pop_back();
    return value;
}

void packet_push_bytes(netbuf &p, const char *data, size_t length)
{
    if (length > size_t(INT32_MAX))
        throw exception::function("packet_push_bytes");
    p.append(data, int(length));
}

void packet_push_bytes(std::string &p, const char *data, size_t length) { p.append(data, length); }

void packet_pop_bytes(netbuf &p, size_t length, std::string &out)
{
    if (length > size_t(p.size()))
        packet_throw_parse();
    out.clear();
    p.append_from_back(out, int(length));
    p.erase_back(int(length));
}

void packet_pop_bytes(std::string &p, size_t length, std::string &out)
{
    if (length > p.size())
        packet_throw_parse();
    out.assign(p, p.size() - length, length);
    p.resize(p.size() - length);
}

size_t packet_size(const netbuf &p) { return size_t(p.size()); }
size_t packet_size(const std::string &p) { return p.size(); }

void vint_push(netbuf &buffer, unsigned long long value, bool at_end)
{
    char bytes[10];
    int n = 0;
    do {
        unsigned char group = value & 0x7f;
        value >>= 7;
        bytes[n++] = char(value ? group | 0x80 : group);
    } while (value);
    if (at_end)
        buffer.append(bytes, n);
    else
        buffer.prepend(bytes, n);
}

bool vint_read_front(const netbuf &buffer, unsigned long long &value, int &count)
{
    value = 0;
    count = 0;
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        const char *data;
        int length;
        it.get(data, length);
        for (int i = 0; i < length; ++i) {
            auto byte = static_cast<unsigned char>(data[i]);
            value |= (unsigned long long)(byte & 0x7f) << (7 * count);
            ++count;
            if (!(byte & 0x80))
                return true;
            if (count == 10)
                throw exception::function("vint_read_front");
        }
    }
    return false;
}

bool vint_pop_front(netbuf &buffer, unsigned long long &value)
{
    int count;
    if (!vint_read_front(buffer, value, count))
        return false;
    buffer.erase_front(count);
    return true;
}

netbuf packetize(const netbuf &packet)
{
    netbuf framed(packet);
    auto size = uint32_t(packet.size());
    char prefix[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    framed.prepend(prefix, 4);
    return framed;
}

bool depacketize(netbuf *input, netbuf &packet)
{
    if (input->size() <= 3)
        return false;
    unsigned char prefix[4];
    input->copy_front(reinterpret_cast<char *>(prefix), 4);
    uint32_t length = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 | prefix[3];
    if (length >= 0x80000000u || int64_t(input->size()) - 4 < int64_t(length))
        return false;
    packet = netbuf(*input, 4, int(length));
    input->erase_front(int(4 + length));
    return true;
}

} // namespace mirn

void mirn_packet<mirn::netbuf>::pop(mirn::netbuf &p, mirn::netbuf &v)
{
    int64_t length = mirn::packet_pop_signed(p, int(sizeof(int)));
    if (length < 0 || length > p.size())
        mirn::packet_throw_parse();
    v = mirn::netbuf(p, p.size() - int(length), int(length));
    p.erase_back(int(length));
}

void mirn_packet<mirn::netbuf>::pop(std::string &p, mirn::netbuf &v)
{
    int64_t length = mirn::packet_pop_signed(p, int(sizeof(int)));
    if (length < 0 || uint64_t(length) > p.size())
        mirn::packet_throw_parse();
    v = mirn::netbuf::from_buffer(p.data() + p.size() - size_t(length), int(length));
    p.resize(p.size() - size_t(length));
}
