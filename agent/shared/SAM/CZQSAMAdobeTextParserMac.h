#pragma once
// The parsers of Adobe's registration file, one text file of sections: a
// section starts at "[" (its name runs to the line end; "[{" inside a section
// is a sub-entry), and key lines "SERIAL=", "EPIC_SERIAL=", "EPIC_APP=" carry
// values to the first CR or LF. Markers count at any byte position.
//
// parseSAM() finds the product's block by its registered name, decodes the
// block's serial and lists the included products; one result per product
// found. The file is read once per parse; nothing is logged.
#include "CZQSAMDataParser.h"

#include <string>
#include <vector>

class CZQSAMAdobeTextParserMac : public CZQSAMAdobeParser
{
public:
    static constexpr char PRODUCT_DELIMITER = '[';
    static constexpr const char *REGISTRATION_FILE = "/Library/Application Support/Adobe/Adobe Registration Database";

    using CZQSAMAdobeParser::CZQSAMAdobeParser;
    ~CZQSAMAdobeTextParserMac() override;

    bool parseSAM() override;

    virtual std::string getKeyForSerial() const { return "SERIAL="; }
    // Appends the included product names for the serial key at `position`
    // of the block [start, end).
    virtual bool getIncludedApplicationNames(size_t position, size_t start, size_t end,
                                             std::vector<std::string> &names) const;

    bool getProductInfo(const std::string &registeredName, std::string &bytes) const;
    bool getWholeProductInfo(std::string &bytes) const;
    // The block partition of `text`: start and end offsets; the block count.
    size_t parseProductInfo(const std::string &text, std::vector<size_t> &starts, std::vector<size_t> &ends) const;
    // The first block whose section name begins with `name`, or -1.
    static int findTargetBlock(const std::string &text, const std::string &name, const std::vector<size_t> &starts,
                               const std::vector<size_t> &ends);
    // Within the current block: the value of the key line at `position`,
    // looking at `length` bytes.
    bool findKeyValue(size_t position, size_t length, const std::string &key, std::string &value) const;
    size_t skipToEOL(size_t position, size_t length) const;

    // The block being parsed; tests set it directly.
    void setBlock(const std::string &block) { mBlock = block; }

protected:
    std::string mBlock;
};

// "adobeCS": every section name after the serial, to the block end.
class CZQSAMAdobeCSParserX : public CZQSAMAdobeTextParserMac
{
public:
    using CZQSAMAdobeTextParserMac::CZQSAMAdobeTextParserMac;
    ~CZQSAMAdobeCSParserX() override;
    bool getIncludedApplicationNames(size_t position, size_t start, size_t end,
                                     std::vector<std::string> &names) const override;
};

// "adobeCS2": the suite's "EPIC_SERIAL=" and every "EPIC_APP=" after it but
// the first.
class CZQSAMAdobeCS2ParserX : public CZQSAMAdobeTextParserMac
{
public:
    using CZQSAMAdobeTextParserMac::CZQSAMAdobeTextParserMac;
    ~CZQSAMAdobeCS2ParserX() override;
    std::string getKeyForSerial() const override { return "EPIC_SERIAL="; }
    bool getIncludedApplicationNames(size_t position, size_t start, size_t end,
                                     std::vector<std::string> &names) const override;
};
