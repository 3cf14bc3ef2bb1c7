#pragma once
// Base of the data parsers: reads one product's Adobe data and appends at
// most one result to the collector. Refers to both, owns neither.
#include "CZQRunner.h"
#include "OneProduct.h"

class CZQSAMCollector;

class CZQSAMDataParser : public CZQRunner
{
public:
    CZQSAMDataParser(const OneProduct &product, CZQSAMCollector &collector)
        : mProduct(product), mCollector(collector)
    {
    }
    ~CZQSAMDataParser() override;
    // parseSAM(); 1 when a result was appended, else 0.
    int run(void *unused) override;
    virtual bool parseSAM() = 0;

protected:
    const OneProduct &mProduct;
    CZQSAMCollector &mCollector;
};

// Base of the Adobe parsers: the serial-number decoding they share.
class CZQSAMAdobeParser : public CZQSAMDataParser
{
public:
    using CZQSAMDataParser::CZQSAMDataParser;
    ~CZQSAMAdobeParser() override;
    // 24 leading decimal digits, each substituted through its row of CIPHER,
    // written as six groups of four joined by "-". False otherwise.
    virtual bool decodeSerial(const std::string &encoded, std::string &decoded) const;
    static bool decode(const std::string &encoded, std::string &decoded);

    // The substitution table: 24 rows of 10 digits, each row a permutation of
    // 0 to 9, row after row. Shared with the Adobe application parser.
    static const char CIPHER[241];
};
