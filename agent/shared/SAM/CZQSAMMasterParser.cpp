#include "CZQSAMMasterParser.h"

#include "CYNX2Logger.h"
#include "CYNX2Settings.h"
#include "CYNX2XMLReader.h"
#include "CZQSAMAdobeSQLiteParserX.h"
#include "CZQSAMAdobeTextParserMac.h"
#include "CZQSAMCollector.h"

#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>

#include <memory>
#include <mutex>

namespace {

using Poco::XML::Node;
using Poco::XML::NodeFilter;
using Poco::XML::NodeIterator;

constexpr int kId = 1, kFormalName = 2, kDataFormat = 4, kIsPackage = 8, kInstalledName = 32, kRegisteredName = 64;

std::mutex sFileMutex;
std::string sSAMFileOverride;

void logCatch(const char *operation)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(std::string("### Catch exception at ") + operation);
    } catch (...) {
        // Without a log the failure has nowhere to go; the result says it.
    }
}

bool isElement(const Node *node, const char *name)
{
    return node->nodeType() == Node::ELEMENT_NODE && node->nodeName() == name;
}

} // namespace

CZQSAMMasterParser *CZQSAMMasterParser::getCZQSAMMasterParser()
{
    static CZQSAMMasterParser *parser = new CZQSAMMasterParser; // kept until the program ends
    return parser;
}

void CZQSAMMasterParser::setSAMFileForTesting(const std::string &path)
{
    std::lock_guard<std::mutex> guard(sFileMutex);
    sSAMFileOverride = path;
}

std::string CZQSAMMasterParser::samFile()
{
    {
        std::lock_guard<std::mutex> guard(sFileMutex);
        if (!sSAMFileOverride.empty())
            return sSAMFileOverride;
    }
    return CYNX2Settings::getSAMFile();
}

int CZQSAMMasterParser::run(void *arg)
{
    auto *collector = static_cast<CZQSAMCollector *>(arg);
    if (!collector)
        return 0;
    try {
        CYNX2XMLReader reader(samFile(), "product");
        Poco::XML::NodeList *products = reader.getElements();
        const unsigned long count = products ? products->length() : 0;
        for (unsigned long i = 0; i < count; ++i) {
            OneProduct product;
            if (!fillProductInfo(reader, i, product))
                continue;
            std::unique_ptr<CZQSAMDataParser> parser(newDataParser(product, *collector));
            if (parser)
                parser->run(nullptr);
        }
    } catch (...) {
        logCatch("CZQSAMMasterParser::run.");
    }
    return 0;
}

bool CZQSAMMasterParser::fillProductInfo(CYNX2XMLReader &reader, unsigned long index, OneProduct &product) const
{
    Poco::XML::NodeList *products = reader.getElements();
    if (!products || index >= products->length())
        return false;
    NodeIterator it(products->item(index), NodeFilter::SHOW_ALL);
    it.nextNode(); // the product element itself
    int sum = 0;
    for (Node *node = it.nextNode(); node; node = it.nextNode()) {
        if (isElement(node, "id")) {
            product.id = CYNX2XMLReader::getTagValue(it, false);
            sum += kId;
        } else if (isElement(node, "formalName")) {
            product.formalName = CYNX2XMLReader::getTagValue(it, false);
            sum += kFormalName;
        } else if (isElement(node, "dataFormat")) {
            product.dataFormat = CYNX2XMLReader::getTagValue(it, false);
            sum += kDataFormat;
        } else if (isElement(node, "isPackage")) {
            product.isPackage = CYNX2XMLReader::getTagValue(it, false) == "yes";
            sum += kIsPackage;
        } else if (isElement(node, "mac")) {
            // Both names are taken only inside the macOS part; the scan ends
            // once both bits are set (a second part carries them over).
            // The test follows each name taken, so a second part is read too.
            Node *inner = it.nextNode();
            for (; inner; inner = it.nextNode()) {
                if (isElement(inner, "installedName")) {
                    product.installedName = CYNX2XMLReader::getTagValue(it, false);
                    sum += kInstalledName;
                } else if (isElement(inner, "registeredName")) {
                    product.registeredName = CYNX2XMLReader::getTagValue(it, false);
                    sum += kRegisteredName;
                } else {
                    continue;
                }
                if ((sum & kInstalledName) && (sum & kRegisteredName))
                    break;
            }
            // At the end an iterator would start over from the product.
            if (!inner)
                break;
        }
    }
    return sum == VALID_PRODUCT_WEIGHT;
}

CZQSAMDataParser *CZQSAMMasterParser::newDataParser(const OneProduct &product, CZQSAMCollector &collector) const
{
    // Unknown formats are skipped.
    const std::string &format = product.dataFormat;
    if (format == "adobeCS2")
        return new CZQSAMAdobeCS2ParserX(product, collector);
    if (format == "adobeCS")
        return new CZQSAMAdobeCSParserX(product, collector);
    if (format == "adobeProduct")
        return new CZQSAMAdobeTextParserMac(product, collector);
    if (format == "adobeCS3")
        return new CZQSAMAdobeCS3ParserX(product, collector);
    if (format == "adobeCS4")
        return new CZQSAMAdobeCS4ParserX(product, collector);
    if (format == "adobeCS5")
        return new CZQSAMAdobeCS5ParserX(product, collector);
    if (format == "adobeCS5.5")
        return new CZQSAMAdobeCS55ParserX(product, collector);
    return nullptr;
}

bool CZQSAMMasterParser::findProductInfo(const std::string &name, OneProduct &product) const
{
    try {
        CYNX2XMLReader reader(samFile(), "product");
        Poco::XML::NodeList *products = reader.getElements();
        const unsigned long count = products ? products->length() : 0;
        for (unsigned long i = 0; i < count; ++i) {
            NodeIterator it(products->item(i), NodeFilter::SHOW_ALL);
            it.nextNode();
            bool ended = false;
            for (Node *node = it.nextNode(); node && !ended; node = it.nextNode()) {
                if (!isElement(node, "mac"))
                    continue;
                Node *registered = it.nextNode();
                while (registered && !isElement(registered, "registeredName"))
                    registered = it.nextNode();
                if (!registered) {
                    ended = true;
                    break;
                }
                if (CYNX2XMLReader::getTagValue(it, false) == name) {
                    OneProduct found;
                    const bool valid = fillProductInfo(reader, i, found);
                    product = found;
                    return valid;
                }
            }
        }
    } catch (...) {
        logCatch("CZQSAMMasterParser::findProductInfo.");
    }
    return false;
}
