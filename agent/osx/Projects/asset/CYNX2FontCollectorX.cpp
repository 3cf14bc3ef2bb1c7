#include "CYNX2FontCollectorX.h"

#include "CYNX2Logger.h"
#include "CYNX2XMLMaker.h"
#include "CZQFSItemX.h"

const char *const CYNX2FontCollectorX::FONT_SUITCASE_STR = "Font Suitcase";
const char *const CYNX2FontCollectorX::TRUE_TYPE_STR = "True Type";
const char *const CYNX2FontCollectorX::OPEN_TYPE_STR = "Open Type";
const char *const CYNX2FontCollectorX::PS_TYPE1_STR = "PostScript Type 1";

namespace {

bool endsWith(const std::string &text, const char *suffix)
{
    const std::string tail = suffix;
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

CYNX2FontCollectorX::~CYNX2FontCollectorX() = default;

std::string CYNX2FontCollectorX::fontTypeOf(const std::string &fileType, const std::string &name)
{
    if (fileType == "FFIL" || fileType == "ffil" || fileType == "sfnt" || fileType == "tfil")
        return FONT_SUITCASE_STR;
    if (fileType == "LWFN")
        return PS_TYPE1_STR;
    if (fileType == "OTTO")
        return OPEN_TYPE_STR;
    if (fileType == "dfon" || fileType == "ttcf")
        return TRUE_TYPE_STR;
    if (endsWith(name, ".suit"))
        return FONT_SUITCASE_STR;
    if (endsWith(name, ".ttc") || endsWith(name, ".dfont"))
        return TRUE_TYPE_STR;
    if (endsWith(name, ".otf") || endsWith(name, ".ttf"))
        return OPEN_TYPE_STR;
    if (endsWith(name, ".pfb") || endsWith(name, ".pfa"))
        return PS_TYPE1_STR;
    return std::string();
}

std::string CYNX2FontCollectorX::getFontType(CZQFSItem *item)
{
    auto *file = dynamic_cast<CZQFSItemX *>(item);
    return fontTypeOf(file ? file->getFileType() : std::string(), item->getName());
}

void CYNX2FontCollectorX::fileJob(CZQFSItem *item)
{
    if (!getFontType(item).empty())
        storeFontAsset(item);
}

void CYNX2FontCollectorX::directoryJob(CZQFSItem *item)
{
    if (item->isVisible())
        iterateThisDir(item);
}

void CYNX2FontCollectorX::storeFontAsset(CZQFSItem *item)
{
    if (!mMaker)
        return;
    std::string displayName;
    try {
        displayName = item->getDisplayName();
        Poco::XML::Element *record = mMaker->addXMLElement(ASSET_FONTS, ASSET_FONTS_NAME, displayName, nullptr);
        mMaker->addXMLElement(ASSET_FONTS, ASSET_FONTS_PATH, item->getPath() + item->getName(), record);
        mMaker->addXMLElement(ASSET_FONTS, ASSET_FONTS_TYPE, getFontType(item), record);
        mMaker->addXMLElement(ASSET_FONTS, ASSET_FONTS_SERIALKEY, "", record);
    } catch (...) {
        const size_t slash = displayName.find('/', 1);
        const std::string shown = slash == std::string::npos ? displayName : displayName.substr(slash);
        try {
            CYNX2Logger::getCYNX2Logger()->error("[Asset] Font info Exception name = " + item->getPath() + shown + ".");
        } catch (...) {
        }
    }
}
