#include <mirn-rpt/relay/crc_32.h>

#include <mirn-rpt/core/netbuf.h>

#include "../net/net_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

struct Crc32Test : ::testing::Test {
    void SetUp() override { net_test::library(); } // builds the table
};

TEST_F(Crc32Test, CheckValueWholeAndInPieces)
{
    const std::string check = "123456789";
    uint32_t whole = 0;
    mirn::update_crc_32(whole, check.data(), 9);
    EXPECT_EQ(whole, 0xCBF43926u);

    uint32_t pieces = 0;
    mirn::update_crc_32(pieces, check.data(), 4);
    mirn::update_crc_32(pieces, check.data() + 4, 5);
    EXPECT_EQ(pieces, 0xCBF43926u);

    mirn::netbuf buffer;
    buffer.append(check.data(), 3);
    buffer.append(mirn::netbuf::from_string(check.substr(3)));
    uint32_t from_buffer = 0;
    mirn::update_crc_32(from_buffer, buffer);
    EXPECT_EQ(from_buffer, 0xCBF43926u);

    for (int32_t nothing : {0, -1}) {
        uint32_t crc = 0x12345678u;
        mirn::update_crc_32(crc, check.data(), nothing);
        EXPECT_EQ(crc, 0x12345678u) << nothing;
    }
}

TEST_F(Crc32Test, AgreesWithZlibOnEverySplit)
{
    std::mt19937 rng(4112);
    std::string data(4099, '\0');
    for (char &c : data)
        c = static_cast<char>(rng());
    const uint32_t expected =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    for (std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(1000), data.size()}) {
        uint32_t crc = 0;
        mirn::update_crc_32(crc, data.data(), static_cast<int32_t>(split));
        mirn::update_crc_32(crc, data.data() + split, static_cast<int32_t>(data.size() - split));
        EXPECT_EQ(crc, expected) << "split at " << split;
    }
}

} // namespace
