#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using mirn::netbuf;

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Pushes onto both packet kinds and checks both give `expected`; then pops
// the value back from both.
template <class T>
void check_round_trip(const T &value, const std::string &expected)
{
    netbuf nb;
    mirn_packet<T>::push(nb, value);
    std::string sp;
    mirn_packet<T>::push(sp, value);
    EXPECT_EQ(hex(nb.to_string()), expected);
    EXPECT_EQ(hex(sp), expected);
    T from_netbuf{};
    mirn_packet<T>::pop(nb, from_netbuf);
    EXPECT_EQ(from_netbuf, value);
    EXPECT_TRUE(nb.empty());
    T from_string{};
    mirn_packet<T>::pop(sp, from_string);
    EXPECT_EQ(from_string, value);
    EXPECT_TRUE(sp.empty());
}

// What popping `bytes` as T gives: the value as text or the exception text.
template <class T>
std::string pop_result(const std::string &bytes)
{
    auto run = [](auto packet) -> std::string {
        try {
            T v{};
            mirn_packet<T>::pop(packet, v);
            return std::to_string(v);
        } catch (const mirn::exception &e) {
            return e.what();
        }
    };
    std::string from_string = run(std::string(bytes));
    std::string from_netbuf = run(netbuf::from_string(bytes));
    EXPECT_EQ(from_string, from_netbuf) << hex(bytes);
    return from_string;
}

const std::string parse_error = "error parsing packet";
const std::string too_big = "number too big to be stored in native variable";

} // namespace

TEST(PacketTest, WorkedExamplesAreByteExact)
{
    check_round_trip<unsigned int>(0, "00");
    check_round_trip<unsigned int>(1, "01 01");
    check_round_trip<unsigned int>(255, "FF 01");
    check_round_trip<unsigned int>(256, "00 01 02");
    check_round_trip<unsigned int>(0x12345678, "78 56 34 12 04");
    check_round_trip<unsigned short>(65535, "FF FF 02");
    check_round_trip<unsigned long>(ULONG_MAX, "FF FF FF FF FF FF FF FF 08");
    check_round_trip<unsigned long long>(1ull << 32, "00 00 00 00 01 05");
    check_round_trip<int>(-1, "01 81");
    check_round_trip<int>(300, "2C 01 02");
    check_round_trip<int>(-300, "2C 01 82");
    check_round_trip<int>(INT_MAX, "FF FF FF 7F 04");
    check_round_trip<int>(INT_MIN, "00 00 00 80 84");
    check_round_trip<long>(LONG_MIN, "00 00 00 00 00 00 00 80 88");
    check_round_trip<long long>(0, "00");
    check_round_trip<bool>(true, "54");
    check_round_trip<bool>(false, "46");
    check_round_trip<std::string>("ab", "61 62 02 01");
    check_round_trip<std::string>("", "00");

    netbuf nb;
    mirn_packet<int>::push(nb, 5);
    mirn_packet<std::string>::push(nb, std::string("ab"));
    EXPECT_EQ(hex(nb.to_string()), "05 01 61 62 02 01");
    std::string s;
    int i = 0;
    mirn_packet<std::string>::pop(nb, s);
    mirn_packet<int>::pop(nb, i);
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(i, 5);

    netbuf text;
    const char *c_text = "ab";
    mirn_packet<const char *>::push(text, c_text);
    EXPECT_EQ(hex(text.to_string()), "61 62 02 01");
}

TEST(PacketTest, MalformedIntegersAreRefused)
{
    struct row {
        const char *bytes;
        std::function<std::string(const std::string &)> pop;
        std::string expected;
    } rows[] = {
        {"80", pop_result<int>, too_big},
        {"80", pop_result<unsigned int>, parse_error},
        {"00 00 00 00 00 05", pop_result<unsigned int>, too_big},
        {"00 00 00 00 00 05", pop_result<unsigned long long>, "0"},
        {"00 00 00 80 84", pop_result<int>, "-2147483648"},
        {"00 00 00 80 04", pop_result<int>, too_big},
        {"01 00 00 00 80 85", pop_result<int>, too_big},
        {"01 00 00 00 00 00 00 80 88", pop_result<long long>, too_big},
        {"00 00 00 00 00 00 00 80 88", pop_result<long long>, std::to_string(LLONG_MIN)},
        {"01 00 02", pop_result<unsigned int>, "1"},
        {"01 02 03 03", pop_result<unsigned short>, too_big},
        {"05", pop_result<int>, parse_error},
        {"41", pop_result<bool>, parse_error},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.pop(unhex(r.bytes)), r.expected) << r.bytes;
}

// What a failing pop leaves: a string packet is unchanged, a netbuf packet
// has lost exactly its count byte (or its bool byte).
template <class T>
std::string pop_and_check_leftover(const std::string &bytes)
{
    std::string text = bytes;
    netbuf buffer = netbuf::from_string(bytes);
    std::string text_result, buffer_result;
    bool failed = false;
    try {
        T v{};
        mirn_packet<T>::pop(text, v);
        text_result = std::to_string(v);
    } catch (const mirn::exception &e) {
        text_result = e.what();
        failed = true;
        EXPECT_EQ(hex(text), hex(bytes)) << "string packet changed by a failed pop";
    }
    try {
        T v{};
        mirn_packet<T>::pop(buffer, v);
        buffer_result = std::to_string(v);
    } catch (const mirn::exception &e) {
        buffer_result = e.what();
        EXPECT_EQ(hex(buffer.to_string()), hex(bytes.substr(0, bytes.empty() ? 0 : bytes.size() - 1)))
            << "netbuf packet after a failed pop";
    }
    if (!failed) {
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(buffer.empty());
    }
    EXPECT_EQ(text_result, buffer_result);
    return text_result;
}

TEST(PacketTest, FailedIntegerPopsLeaveAStringPacketUnchanged)
{
    using pop_fn = std::string (*)(const std::string &);
    struct row {
        const char *type;
        pop_fn pop;
        const char *bytes;
        std::string expected;
    } rows[] = {
        {"bool", pop_and_check_leftover<bool>, "", parse_error},
        {"bool", pop_and_check_leftover<bool>, "41", parse_error},
        {"bool", pop_and_check_leftover<bool>, "54", "1"},

        {"unsigned short", pop_and_check_leftover<unsigned short>, "", parse_error},
        {"unsigned short", pop_and_check_leftover<unsigned short>, "FF 02", parse_error},
        {"unsigned short", pop_and_check_leftover<unsigned short>, "01 02 03 03", too_big},
        {"unsigned short", pop_and_check_leftover<unsigned short>, "FF FF 02", "65535"},

        {"unsigned int", pop_and_check_leftover<unsigned int>, "80", parse_error},
        {"unsigned int", pop_and_check_leftover<unsigned int>, "00 00 00 00 00 05", too_big},
        {"unsigned int", pop_and_check_leftover<unsigned int>, "FF FF FF FF 04", "4294967295"},

        {"unsigned long", pop_and_check_leftover<unsigned long>, "01 02 03", parse_error},
        {"unsigned long", pop_and_check_leftover<unsigned long>, "01 02 03 04 05 06 07 08 09 09", too_big},
        {"unsigned long", pop_and_check_leftover<unsigned long>, "FF FF FF FF FF FF FF FF 08",
         std::to_string(ULONG_MAX)},

        {"unsigned long long", pop_and_check_leftover<unsigned long long>, "01 02 03", parse_error},
        {"unsigned long long", pop_and_check_leftover<unsigned long long>, "01 02 03 04 05 06 07 08 09 09",
         too_big},
        {"unsigned long long", pop_and_check_leftover<unsigned long long>, "00 00 00 00 00 05", "0"},

        {"int", pop_and_check_leftover<int>, "", parse_error},
        {"int", pop_and_check_leftover<int>, "01 83", parse_error},
        {"int", pop_and_check_leftover<int>, "80", too_big},
        {"int", pop_and_check_leftover<int>, "00 00 00 00 01 05", too_big},
        {"int", pop_and_check_leftover<int>, "00 00 00 80 04", too_big},
        {"int", pop_and_check_leftover<int>, "FF FF FF FF 04", too_big},
        {"int", pop_and_check_leftover<int>, "01 00 00 80 84", too_big},
        {"int", pop_and_check_leftover<int>, "FF FF FF FF 84", too_big},
        {"int", pop_and_check_leftover<int>, "00 00 00 80 84", std::to_string(INT_MIN)},

        {"long", pop_and_check_leftover<long>, "01 02 85", parse_error},
        {"long", pop_and_check_leftover<long>, "80", too_big},
        {"long", pop_and_check_leftover<long>, "01 02 03 04 05 06 07 08 09 89", too_big},
        {"long", pop_and_check_leftover<long>, "00 00 00 00 00 00 00 80 08", too_big},
        {"long", pop_and_check_leftover<long>, "01 00 00 00 00 00 00 80 88", too_big},
        {"long", pop_and_check_leftover<long>, "FF FF FF FF FF FF FF 7F 08", std::to_string(LONG_MAX)},

        {"long long", pop_and_check_leftover<long long>, "01 02 85", parse_error},
        {"long long", pop_and_check_leftover<long long>, "80", too_big},
        {"long long", pop_and_check_leftover<long long>, "01 02 03 04 05 06 07 08 09 09", too_big},
        {"long long", pop_and_check_leftover<long long>, "FF FF FF FF FF FF FF FF 08", too_big},
        {"long long", pop_and_check_leftover<long long>, "FF FF FF FF FF FF FF FF 88", too_big},
        {"long long", pop_and_check_leftover<long long>, "00 00 00 00 00 00 00 80 88", std::to_string(LLONG_MIN)},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.pop(unhex(r.bytes)), r.expected) << r.type << ": " << r.bytes;
}

TEST(PacketTest, EmptyPacketIsAParseErrorForEveryType)
{
    auto expect_parse_error = [](auto value) {
        using T = decltype(value);
        netbuf nb;
        std::string sp;
        try {
            mirn_packet<T>::pop(nb, value);
            ADD_FAILURE();
        } catch (const mirn::exception &e) {
            EXPECT_EQ(std::string(e.what()), parse_error);
        }
        try {
            mirn_packet<T>::pop(sp, value);
            ADD_FAILURE();
        } catch (const mirn::exception &e) {
            EXPECT_EQ(std::string(e.what()), parse_error);
        }
    };
    expect_parse_error(false);
    expect_parse_error((unsigned short)0);
    expect_parse_error(0u);
    expect_parse_error(0);
    expect_parse_error(0l);
    expect_parse_error(0ul);
    expect_parse_error(0ll);
    expect_parse_error(0ull);
    expect_parse_error(std::string());
    expect_parse_error(netbuf());
    expect_parse_error(std::vector<std::string>());
    expect_parse_error(std::map<std::string, int>());
}

TEST(PacketTest, LengthsBeyondThePacketAreRefused)
{
    std::string s;
    netbuf too_long = netbuf::from_string(unhex("61 05 01"));
    EXPECT_THROW(mirn_packet<std::string>::pop(too_long, s), mirn::exception);
    netbuf minus_one = netbuf::from_string(unhex("61 01 81"));
    netbuf nested;
    EXPECT_THROW(mirn_packet<netbuf>::pop(minus_one, nested), mirn::exception);
    // A huge element count with few bytes fails on the missing bytes, after
    // reserving no more than the packet could hold.
    netbuf huge = netbuf::from_string(unhex("FF FF FF FF FF FF FF 7F 08"));
    std::vector<std::string> v;
    EXPECT_THROW(mirn_packet<std::vector<std::string>>::pop(huge, v), mirn::exception);
}

TEST(PacketTest, NestedBuffersAndContainersRoundTrip)
{
    netbuf inner = netbuf::from_string("payload");
    netbuf nb;
    mirn_packet<netbuf>::push(nb, inner);
    EXPECT_EQ(hex(nb.to_string()), hex("payload") + " 07 01");
    netbuf out;
    mirn_packet<netbuf>::pop(nb, out);
    EXPECT_EQ(out.to_string(), "payload");

    std::vector<std::string> v{"x", "y"};
    netbuf vp;
    mirn_packet<std::vector<std::string>>::push(vp, v);
    EXPECT_EQ(hex(vp.to_string()), "79 01 01 78 01 01 02 01");
    std::vector<std::string> v2{"stale"};
    mirn_packet<std::vector<std::string>>::pop(vp, v2);
    EXPECT_EQ(v2, v);

    std::map<std::string, std::string> m{{"a", "1"}, {"b", "2"}};
    std::string mp;
    mirn_packet<std::map<std::string, std::string>>::push(mp, m);
    EXPECT_EQ(hex(mp), "61 01 01 31 01 01 62 01 01 32 01 01 02 01");
    std::map<std::string, std::string> m2;
    mirn_packet<std::map<std::string, std::string>>::pop(mp, m2);
    EXPECT_EQ(m2, m);

    std::map<std::string, std::map<std::string, netbuf>> deep;
    deep["k"]["n"] = netbuf::from_string("bytes");
    netbuf dp;
    mirn_packet<decltype(deep)>::push(dp, deep);
    decltype(deep) deep2;
    mirn_packet<decltype(deep)>::pop(dp, deep2);
    EXPECT_EQ(deep2["k"]["n"].to_string(), "bytes");

    std::set<std::string> set{"p", "q"};
    check_round_trip(std::vector<unsigned short>{1, 2, 300}, "2C 01 02 02 01 01 01 03 01");
    netbuf sp;
    mirn_packet<std::set<std::string>>::push(sp, set);
    std::set<std::string> set2;
    mirn_packet<std::set<std::string>>::pop(sp, set2);
    EXPECT_EQ(set2, set);
}

TEST(PacketTest, VariableLengthIntegers)
{
    struct row {
        unsigned long long value;
        const char *bytes;
    } rows[] = {
        {0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
        {1ull << 63, "80 80 80 80 80 80 80 80 80 01"},
        {ULLONG_MAX, "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const row &r : rows) {
        netbuf b = netbuf::from_string("tail");
        mirn::vint_push(b, r.value, false);
        EXPECT_EQ(hex(b.to_string()), std::string(r.bytes) + " " + hex("tail"));
        unsigned long long v = 0;
        ASSERT_TRUE(mirn::vint_pop_front(b, v));
        EXPECT_EQ(v, r.value);
        EXPECT_EQ(b.to_string(), "tail");
        netbuf e;
        mirn::vint_push(e, r.value, true);
        EXPECT_EQ(hex(e.to_string()), r.bytes);
    }

    unsigned long long v;
    int count;
    netbuf partial = netbuf::from_string(unhex("80 80"));
    EXPECT_FALSE(mirn::vint_read_front(partial, v, count));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(mirn::vint_pop_front(partial, v));
    EXPECT_EQ(partial.size(), 2);

    netbuf too_long = netbuf::from_string(unhex("FF FF FF FF FF FF FF FF FF FF 01"));
    try {
        mirn::vint_read_front(too_long, v, count);
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.what()), ":Error in 'vint_read_front'");
    }
    netbuf largest = netbuf::from_string(unhex("FF FF FF FF FF FF FF FF FF 01"));
    ASSERT_TRUE(mirn::vint_read_front(largest, v, count));
    EXPECT_EQ(v, ULLONG_MAX);
    EXPECT_EQ(count, 10);
}

TEST(PacketTest, LengthFraming)
{
    EXPECT_EQ(hex(mirn::packetize(netbuf()).to_string()), "00 00 00 00");
    EXPECT_EQ(hex(mirn::packetize(netbuf::from_string("ab")).to_string()), "00 00 00 02 61 62");

    netbuf input = netbuf::from_string(unhex("00 00 00 03 61 62"));
    netbuf packet;
    EXPECT_FALSE(mirn::depacketize(&input, packet));
    EXPECT_EQ(input.size(), 6);
    input.append(std::string("c") + unhex("00 00 00 00"));
    ASSERT_TRUE(mirn::depacketize(&input, packet));
    EXPECT_EQ(packet.to_string(), "abc");
    ASSERT_TRUE(mirn::depacketize(&input, packet));
    EXPECT_TRUE(packet.empty());
    EXPECT_TRUE(input.empty());

    netbuf huge = netbuf::from_string(unhex("80 00 00 00 01 02 03"));
    EXPECT_FALSE(mirn::depacketize(&huge, packet));
    EXPECT_EQ(huge.size(), 7);
    netbuf three = netbuf::from_string(unhex("00 00 00"));
    EXPECT_FALSE(mirn::depacketize(&three, packet));
}
