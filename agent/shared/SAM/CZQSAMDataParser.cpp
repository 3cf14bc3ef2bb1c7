#include "CZQSAMDataParser.h"

// Our own table (each row a permutation, so decoding loses nothing).
const char CZQSAMAdobeParser::CIPHER[241] = "2098546371"
                                            "6123758049"
                                            "2184370569"
                                            "5806413792"
                                            "2508694371"
                                            "7251436890"
                                            "9784361502"
                                            "2530814697"
                                            "5406178392"
                                            "2398657104"
                                            "6534120879"
                                            "2635948017"
                                            "9514068372"
                                            "0485361729"
                                            "3058697412"
                                            "6104958327"
                                            "3615920487"
                                            "0769125348"
                                            "0914356278"
                                            "8316950274"
                                            "4389267051"
                                            "2107358469"
                                            "5708143692"
                                            "3281479506";

CZQSAMDataParser::~CZQSAMDataParser() = default;

int CZQSAMDataParser::run(void *)
{
    try {
        return parseSAM() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CZQSAMAdobeParser::~CZQSAMAdobeParser() = default;

bool CZQSAMAdobeParser::decodeSerial(const std::string &encoded, std::string &decoded) const
{
    return decode(encoded, decoded);
}

bool CZQSAMAdobeParser::decode(const std::string &encoded, std::string &decoded)
{
    constexpr size_t kDigits = 24;
    if (encoded.size() < kDigits)
        return false;
    std::string out;
    out.reserve(29);
    for (size_t i = 0; i < kDigits; ++i) {
        const char c = encoded[i];
        if (c < '0' || c > '9')
            return false;
        out += CIPHER[i * 10 + static_cast<size_t>(c - '0')];
        if (i % 4 == 3 && i + 1 < kDigits)
            out += '-';
    }
    decoded = out;
    return true;
}
