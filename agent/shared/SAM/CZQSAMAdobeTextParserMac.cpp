#include "CZQSAMAdobeTextParserMac.h"

#include "CZQSAMCollector.h"
#include "CZQSAMMasterParser.h"
#include "CZQSystemRoot.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const char kSerial[] = "SERIAL=";
constexpr size_t kSerialLength = sizeof kSerial - 1;

size_t lineEnd(const std::string &text, size_t p)
{
    while (p < text.size() && text[p] != '\r' && text[p] != '\n')
        ++p;
    return p;
}

} // namespace

CZQSAMAdobeTextParserMac::~CZQSAMAdobeTextParserMac() = default;
CZQSAMAdobeCSParserX::~CZQSAMAdobeCSParserX() = default;
CZQSAMAdobeCS2ParserX::~CZQSAMAdobeCS2ParserX() = default;

bool CZQSAMAdobeTextParserMac::parseSAM()
{
    try {
        CZQSAMInfo info;
        info.productId = mProduct.id;
        info.productName = mProduct.formalName;
        info.isSuite = mProduct.isPackage;
        if (!getProductInfo(mProduct.registeredName, mBlock))
            return false;
        const std::string key = getKeyForSerial();
        std::string encoded;
        size_t position = 0;
        bool found = false;
        for (; position < mBlock.size(); ++position)
            if (findKeyValue(position, mBlock.size() - position, key, encoded)) {
                found = true;
                break;
            }
        if (!found || !decodeSerial(encoded, info.serial))
            return false;
        std::vector<std::string> names;
        if (!getIncludedApplicationNames(position, 0, mBlock.size(), names))
            return false;
        CZQSAMMasterParser *master = CZQSAMMasterParser::getCZQSAMMasterParser();
        for (const std::string &name : names) {
            OneProduct included;
            if (master->findProductInfo(name, included))
                info.appendApplication(included.installedName);
        }
        mCollector.appendSAMInfo(info);
        return true;
    } catch (...) {
        return false;
    }
}

bool CZQSAMAdobeTextParserMac::getWholeProductInfo(std::string &bytes) const
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(CZQSystemRoot::path(REGISTRATION_FILE).c_str(), "rb"),
                                                &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    bytes.assign(static_cast<size_t>(size), '\0');
    const size_t read = size ? std::fread(bytes.data(), 1, bytes.size(), file.get()) : 0;
    return read == static_cast<size_t>(size);
}

bool CZQSAMAdobeTextParserMac::getProductInfo(const std::string &registeredName, std::string &bytes) const
{
    std::string text;
    if (!getWholeProductInfo(text))
        return false;
    std::vector<size_t> starts, ends;
    parseProductInfo(text, starts, ends);
    const int index = findTargetBlock(text, registeredName, starts, ends);
    if (index < 0)
        return false;
    bytes = text.substr(starts[static_cast<size_t>(index)],
                        ends[static_cast<size_t>(index)] - starts[static_cast<size_t>(index)]);
    return true;
}

size_t CZQSAMAdobeTextParserMac::parseProductInfo(const std::string &text, std::vector<size_t> &starts,
                                                  std::vector<size_t> &ends) const
{
    const size_t n = text.size();
    auto isSerial = [&](size_t p) { return p + kSerialLength <= n && text.compare(p, kSerialLength, kSerial) == 0; };
    auto isSubEntry = [&](size_t p) { return p + 1 < n && text[p + 1] == '{'; };
    enum { NoBlock = 1, NoSerial, SerialSeen, Closing } state = NoBlock;
    size_t open = 0;
    std::string remembered;
    size_t latestEnd = 0;
    size_t recorded = 0;
    auto record = [&](size_t end) {
        starts.push_back(open);
        ends.push_back(end);
        ++recorded;
    };
    size_t p = 0;
    while (p < n) {
        switch (state) {
        case NoBlock:
            if (text[p] == PRODUCT_DELIMITER) {
                open = p;
                state = NoSerial;
                p = lineEnd(text, p) + 1;
                continue;
            }
            break;
        case NoSerial:
            if (isSerial(p)) {
                const size_t end = lineEnd(text, p);
                remembered = text.substr(p + kSerialLength, end - p - kSerialLength);
                latestEnd = end;
                state = SerialSeen;
                p = end + 1;
                continue;
            }
            if (text[p] == PRODUCT_DELIMITER && !isSubEntry(p)) {
                state = NoBlock; // a section without a serial is dropped
                continue;
            }
            break;
        case SerialSeen:
            if (isSerial(p)) {
                const size_t end = lineEnd(text, p);
                if (text.compare(p + kSerialLength, end - p - kSerialLength, remembered) == 0) {
                    latestEnd = end;
                    p = end + 1;
                } else {
                    p = latestEnd + 1;
                    state = Closing;
                }
                continue;
            }
            break;
        case Closing:
            if (text[p] == PRODUCT_DELIMITER && !isSubEntry(p)) {
                record(p);
                state = NoBlock;
                continue;
            }
            break;
        }
        ++p;
    }
    if (state != NoBlock)
        record(n);
    return recorded;
}

int CZQSAMAdobeTextParserMac::findTargetBlock(const std::string &text, const std::string &name,
                                              const std::vector<size_t> &starts, const std::vector<size_t> &ends)
{
    for (size_t i = 0; i < starts.size() && i < ends.size(); ++i) {
        if (ends[i] - starts[i] >= 1 + name.size() && text.compare(starts[i] + 1, name.size(), name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool CZQSAMAdobeTextParserMac::findKeyValue(size_t position, size_t length, const std::string &key,
                                            std::string &value) const
{
    if (position > mBlock.size())
        return false;
    length = std::min(length, mBlock.size() - position);
    if (key.size() >= length || mBlock.compare(position, key.size(), key) != 0)
        return false;
    const size_t from = position + key.size();
    const size_t end = skipToEOL(from, position + length - from);
    if (end >= position + length)
        return false;
    value = mBlock.substr(from, end - from);
    return true;
}

size_t CZQSAMAdobeTextParserMac::skipToEOL(size_t position, size_t length) const
{
    const size_t limit = std::min(mBlock.size(), position + length);
    size_t p = position;
    while (p < limit && mBlock[p] != '\r' && mBlock[p] != '\n')
        ++p;
    return p;
}

bool CZQSAMAdobeTextParserMac::getIncludedApplicationNames(size_t position, size_t start, size_t end,
                                                           std::vector<std::string> &names) const
{
    const std::string delimiter(1, PRODUCT_DELIMITER);
    for (size_t p = position + 1; p-- > start;) {
        std::string name;
        if (findKeyValue(p, end - p, delimiter, name)) {
            names.push_back(name);
            return true;
        }
    }
    return false;
}

bool CZQSAMAdobeCSParserX::getIncludedApplicationNames(size_t position, size_t, size_t end,
                                                       std::vector<std::string> &names) const
{
    const std::string delimiter(1, PRODUCT_DELIMITER);
    for (size_t p = position; p < end;) {
        std::string name;
        if (findKeyValue(p, end - p, delimiter, name)) {
            names.push_back(name);
            p = skipToEOL(p, end - p) + 1;
        } else {
            ++p;
        }
    }
    return true;
}

bool CZQSAMAdobeCS2ParserX::getIncludedApplicationNames(size_t position, size_t, size_t end,
                                                        std::vector<std::string> &names) const
{
    const std::string key = "EPIC_APP=";
    bool first = true;
    for (size_t p = position; p < end;) {
        std::string name;
        if (!findKeyValue(p, end - p, key, name)) {
            ++p;
        } else if (first) {
            first = false;
            ++p;
        } else {
            names.push_back(name);
            p = skipToEOL(p, end - p) + 1;
        }
    }
    return true;
}
