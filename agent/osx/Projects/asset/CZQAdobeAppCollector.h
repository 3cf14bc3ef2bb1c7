#pragma once
// The Adobe application collector: every serial number of Adobe's product
// cache database with the product name the database gives for it, whether
// or not sam.conf defines the product. The database is opened read-only and
// never created; a value read from one row reaches the next query only as a
// bound parameter.
#include "CZQRunner.h"

#include <sqlite3.h>
#include <string>
#include <vector>

struct CZQAdobeAppEntry
{
    std::string productName;
    std::string serial; // decoded, or "------------" when it does not decode
};
using CAdobeSerial = CZQAdobeAppEntry;

// One row of domain_data, its first four columns as text ("" for null).
struct AdobeCSitem
{
    std::string column[4];
};

struct AdobeAppParser
{
    // The "SN" rows that have a "PPAPP" product name, serial still encoded;
    // stops at a query that cannot be prepared. The list's length.
    size_t getSerialKey(sqlite3 *db, std::vector<CAdobeSerial> &list) const;
};

class CAdobeParser
{
public:
    static constexpr const char *UNDECODED = "------------";
    explicit CAdobeParser(const std::string &path) : mPath(path) {}
    std::vector<CAdobeSerial> getSerialKey() const;

private:
    std::string mPath;
};

class CZQAdobeAppCollector : public CZQRunner
{
public:
    ~CZQAdobeAppCollector() override;
    // Fills the list; the number of entries.
    int run(void *unused) override;

    const std::vector<CZQAdobeAppEntry> &entries() const { return mEntries; }
    // The caller keeps `index` in range.
    const CAdobeSerial &getSAMInfo(int index) const { return mEntries[static_cast<size_t>(index)]; }

private:
    std::vector<CZQAdobeAppEntry> mEntries;
};
