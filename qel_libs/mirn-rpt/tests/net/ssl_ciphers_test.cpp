// The cipher-string parser against the suite lists it must give.
#include <mirn-rpt/net/ssl_ciphers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser and returns the ids before the terminating 0.
std::vector<int> parse(const char *text)
{
    int out[mirn::openssl_cipher_list_size];
    // Filled with -1 so that an entry the parser never wrote cannot pass for the terminator. If it
    // writes none, the loop below reaches the end of the array and the check fails.
    for (int &v : out)
        v = -1;
    mirn::mbedtls_openssl_ciphers(out, text);
    std::vector<int> ids;
    int i = 0;
    for (; i < mirn::openssl_cipher_list_size && out[i] != 0; ++i)
        ids.push_back(out[i]);
    EXPECT_LT(i, mirn::openssl_cipher_list_size) << "no terminator";
    return ids;
}

// Turns table positions into suite ids, so the expected lists can be written as short ranges.
std::vector<int> ids_of(const std::vector<int> &positions)
{
    std::vector<int> ids;
    for (int p : positions)
        ids.push_back(mirn::openssl_cipher_id(p));
    return ids;
}

// Both ends count: range(42, 48) gives seven positions.
std::vector<int> range(int from, int to)
{
    std::vector<int> r;
    for (int i = from; i <= to; ++i)
        r.push_back(i);
    return r;
}

std::vector<int> join(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct cipher_case {
    const char *text;
    std::vector<int> positions;
};

TEST(CipherString, YieldsTheListedPositions)
{
    const std::vector<int> rc4 = range(42, 48);
    std::vector<int> all_but_rc4;
    for (int p : range(0, 55))
        if (p < 42 || p > 48)
            all_but_rc4.push_back(p);
    // Positions 0 to 41 are HIGH, 42 to 48 the RC4 part of MEDIUM, 49 to 55 its rest, and 56 to 62
    // lie outside ALL. The RC4 cases show the operators: "-" drops suites that a later word may
    // add again, "!" bars them for good, and "+" moves those already listed to the end. Order
    // matters in the comparison, so MEDIUM:HIGH starts with 42 until @STRENGTH sorts it.
    const cipher_case cases[] = {
        // The library's own default and the network default.
        {"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH", join(range(0, 41), range(49, 55))},
        {"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH",
         {0, 1, 2, 3, 6, 7, 10, 11, 12, 13, 16, 17, 21, 22, 23, 24, 27, 28, 31, 32, 33, 34, 37, 38}},
        {"", {}},
        {" ,: ::", {}},
        {"ALL", range(0, 55)},
        {"COMPLEMENTOFALL", range(56, 62)},
        {"AES256-SHA", {18}},
        {"aes256-sha", {}},
        {"RC4:!RC4:RC4", {}},
        {"RC4:-RC4:RC4", rc4},
        {"ALL:+RC4", join(all_but_rc4, rc4)},
        {"kECDHE+AESGCM", {0, 1, 21, 22}},
        {"AESGCM+kECDHE", {0, 1, 21, 22}},
        {"MEDIUM:HIGH", join(join(rc4, range(49, 55)), join(range(0, 41), {}))},
        {"MEDIUM:HIGH:@STRENGTH", join(range(0, 41), range(42, 55))},
        {"HIGH:!", range(0, 41)},
        {"HIGH:@SECLEVEL=2", range(0, 41)},
        {"aNULL:SSLv2:DEFAULT", {}},
        // Camellia is never FIPS; triple DES is.
        {"FIPS+MEDIUM", range(49, 55)},
        {"CAMELLIA+FIPS", {}},
        {"PSK", {20, 41, 48, 55}},
        {"kECDHe+SHA384", {13}},
    };
    for (const cipher_case &c : cases)
        EXPECT_EQ(parse(c.text), ids_of(c.positions)) << '"' << c.text << '"';
}

TEST(CipherString, TableIsOrderedByRankWithUniqueIds)
{
    // The position lists in the test above are tied to this table, so an added or moved entry
    // shifts them.
    ASSERT_EQ(mirn::openssl_cipher_table_size(), 63);
    EXPECT_STREQ(mirn::openssl_cipher_name(0), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(mirn::openssl_cipher_id(0), 0xC030);
    EXPECT_STREQ(mirn::openssl_cipher_name(62), "NULL-MD5");
    EXPECT_EQ(mirn::openssl_cipher_id(62), 0x0001);
    // Every name selects exactly its own entry.
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(parse(mirn::openssl_cipher_name(i)), ids_of({i})) << mirn::openssl_cipher_name(i);
}

} // namespace
