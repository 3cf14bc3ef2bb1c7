#include "CYNX2MemoryProfileParser.h"

#include "CYNX2XMLMaker.h"
#include "CZQSystemPropertyX.h"

namespace {

// The characters before the first ASCII digit; "" when there is none.
std::string beforeDigit(const std::string &text)
{
    const size_t digit = text.find_first_of("0123456789");
    return digit == std::string::npos ? std::string() : text.substr(0, digit);
}

const std::string *stringValue(const CZQPropertyListX &module, const char *key)
{
    const CZQPropertyListX *value = module.find(key);
    return value && value->isString() ? &value->text() : nullptr;
}

} // namespace

CYNX2MemoryProfileParser::~CYNX2MemoryProfileParser() = default;

std::string CYNX2MemoryProfileParser::styleOf(const std::string &name)
{
    if (name.size() < 4)
        return std::string();
    if (name.compare(0, 4, "BANK") == 0) {
        const size_t slash = name.find('/');
        return beforeDigit(slash == std::string::npos ? name : name.substr(slash + 1));
    }
    if (name.compare(0, 4, "DIMM") == 0)
        return beforeDigit(name);
    return std::string();
}

bool CYNX2MemoryProfileParser::parseMemoryProfile(CYNX2XMLMaker *maker)
{
    if (!mHasItems)
        return true;
    const CZQPropertyListX *modules = &mItems;
    if (CZQSystemPropertyX::is105orLater()) {
        const CZQPropertyListX *first = mItems.at(0);
        modules = first ? first->find("_items") : nullptr;
        if (!modules || !modules->isArray())
            return true;
    }
    for (size_t i = 0; i < modules->size(); ++i)
        if (modules->at(i)->isDictionary())
            extractMemoryProfile(*modules->at(i), maker);
    return true;
}

void CYNX2MemoryProfileParser::extractMemoryProfile(const CZQPropertyListX &module, CYNX2XMLMaker *maker)
{
    const std::string *name = stringValue(module, "_name");
    if (!name)
        return;
    Poco::XML::Element *record = maker->addXMLElement(ASSET_MEMORIES, "style", styleOf(*name), nullptr);
    if (const std::string *size = stringValue(module, "dimm_size"))
        maker->addXMLElement(ASSET_MEMORIES, "capacity", toBaseUnit(*size, 1024), record);
    if (const std::string *type = stringValue(module, "dimm_type"))
        maker->addXMLElement(ASSET_MEMORIES, "type", *type, record);
    if (const std::string *speed = stringValue(module, "dimm_speed"))
        maker->addXMLElement(ASSET_MEMORIES, "speed", toBaseUnit(*speed, 1000), record);
}
