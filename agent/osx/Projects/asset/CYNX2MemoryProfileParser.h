#pragma once
// The memory report turned into one record per memory module: style (from
// the module's name), capacity in bytes, type and speed in hertz. A module
// without "_name" has no record to join and is dropped.
#include "CYNX2SystemProfileParser.h"

class CYNX2XMLMaker;

class CYNX2MemoryProfileParser : public CYNX2SystemProfileParser
{
public:
    static constexpr const char *ASSET_MEMORIES = "ynx2_asset_memories";

    ~CYNX2MemoryProfileParser() override;
    // Always true.
    bool parseMemoryProfile(CYNX2XMLMaker *maker);
    void extractMemoryProfile(const CZQPropertyListX &module, CYNX2XMLMaker *maker);
    // "BANK 0/DIMM0" and "DIMM0/0" give "DIMM"; other names give "".
    static std::string styleOf(const std::string &name);
};
