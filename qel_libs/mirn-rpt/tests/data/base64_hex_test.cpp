#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

namespace {

std::string decoded(std::string text)
{
    xstd::decode_base64(text, xstd::base64_encoding);
    return text;
}

std::string decode_error(std::string text)
{
    try {
        xstd::decode_base64(text, xstd::base64_encoding);
    } catch (const mirn::exception &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Base64Test, RfcVectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(xstd::encode_base64(plain.data(), plain.size(), xstd::base64_encoding).to_string(), encoded);
        EXPECT_EQ(xstd::encode_base64(mirn::netbuf::from_string(plain)).to_string(), encoded);
        EXPECT_EQ(decoded(encoded), plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    EXPECT_EQ(decoded(xstd::encode_base64(all.data(), all.size()).to_string()), all);
}

TEST(Base64Test, IncompleteTailIsIgnoredAndBadGroupsRefused)
{
    EXPECT_EQ(decoded("Zm9vYmF"), "foo");
    const std::string error = "/xstd/base64/decode:Decode error";
    EXPECT_EQ(decode_error("Zm9\nYmFy"), error);
    EXPECT_EQ(decode_error("Zm 9"), error);
    EXPECT_EQ(decode_error("Zg==Zm9v"), error);
    EXPECT_EQ(decode_error("Zm8=Zm9v"), error);
    EXPECT_EQ(decode_error("Zg=A"), error);
    EXPECT_EQ(decode_error("Z==="), error);
}

TEST(HexTest, EncodeDecodeAndOddLength)
{
    EXPECT_EQ(xstd::hexcode(std::string("\x00\xab\xff", 3)), "00abff");
    std::string text = "00AbfF";
    xstd::dehexcode(text);
    EXPECT_EQ(text, std::string("\x00\xab\xff", 3));
    std::string bad_digit = "0g";
    xstd::dehexcode(bad_digit);
    EXPECT_EQ(bad_digit, std::string(1, '\0'));
    std::string odd = "abc";
    try {
        xstd::dehexcode(odd);
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.what()), ":Error in 'dehexcode'");
    }
    EXPECT_EQ(odd, "abc");
    uint32_t value = 0x01020304;
    EXPECT_EQ(xstd::pod_hexcode(value), "04030201");
}
