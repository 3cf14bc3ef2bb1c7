#pragma once
// Reports single values of property-list files that the settings ask for
// ("general_get_plist"): one "ynx2_asset_plists" record per value found,
// with its kind ("string", "number", "date", "data", "boolean") as the
// value's "type" attribute. Key paths pass through dictionaries only.
//
// Every attempt is logged; values can be private, so the log gives a found
// value's kind and length, never the value. Only XML property lists are
// read: a binary one counts as unreadable (the first key is not found).
#include "CZQRunner.h"

#include <list>
#include <string>
#include <vector>

class CYNX2XMLMaker;
class CYNX2collectPlist;
class CZQPropertyListX;

struct CPlistInfo
{
    bool found = false;
    std::string path;
    std::string key;
    std::vector<std::string> keyParts;
    std::string kind;
    std::string value;
};

class CYNX2PlistCollectorX : public CZQRunner
{
public:
    static constexpr const char *ASSET_PLISTS = "ynx2_asset_plists";
    static constexpr const char *ASSET_PLIST_PATH = "plistpath";
    static constexpr const char *ASSET_PLIST_KEY = "key";
    static constexpr const char *ASSET_PLIST_VALUE = "value";

    explicit CYNX2PlistCollectorX(CYNX2XMLMaker *maker) : mMaker(maker) {}
    ~CYNX2PlistCollectorX() override;

    // Handles the settings' requests; the number of values found.
    int run(void *unused) override;
    // The same for the given requests.
    int collect(const std::list<CYNX2collectPlist> &requests);

    // Pieces between any of the delimiter characters, empty pieces dropped.
    static std::vector<std::string> split(const std::string &text, const std::string &delimiters);
    bool getPropertyListValue(CPlistInfo &info);
    void storePlistAsset();

    // The platform's class name of a value, as the log lines show it.
    static std::string className(const CZQPropertyListX &value);

private:
    CYNX2XMLMaker *mMaker;
    std::vector<CPlistInfo> mFound;
};
