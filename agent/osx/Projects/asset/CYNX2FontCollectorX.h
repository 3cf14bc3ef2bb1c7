#pragma once
// Writes one "ynx2_asset_fonts" record per font file met by the walk: kind by
// Finder file type first, else by the name's suffix (case-sensitive).
// Hidden folders are skipped with everything below them; every visible
// folder, bundles included, is entered.
#include "CZQLocalVolumeIteratorX.h"

#include <string>

class CYNX2XMLMaker;
class CZQFSItem;

class CYNX2FontCollectorX : public CZQLocalVolumeIteratorX
{
public:
    static const char *const FONT_SUITCASE_STR;
    static const char *const TRUE_TYPE_STR;
    static const char *const OPEN_TYPE_STR;
    static const char *const PS_TYPE1_STR;
    static constexpr const char *ASSET_FONTS = "ynx2_asset_fonts";
    static constexpr const char *ASSET_FONTS_NAME = "name";
    static constexpr const char *ASSET_FONTS_PATH = "path";
    static constexpr const char *ASSET_FONTS_TYPE = "type";
    static constexpr const char *ASSET_FONTS_SERIALKEY = "serialkey";

    CYNX2FontCollectorX() = default;
    explicit CYNX2FontCollectorX(CYNX2XMLMaker *maker) : mMaker(maker) {}
    ~CYNX2FontCollectorX() override;

    void fileJob(CZQFSItem *item) override;
    void directoryJob(CZQFSItem *item) override;

    // The font kind, "" when the file is not a font.
    static std::string getFontType(CZQFSItem *item);
    // The same from a Finder file type and a name.
    static std::string fontTypeOf(const std::string &fileType, const std::string &name);
    void storeFontAsset(CZQFSItem *item);

private:
    CYNX2XMLMaker *mMaker = nullptr;
};
