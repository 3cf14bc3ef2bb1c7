#pragma once
// The Adobe application collector: serial entries read from Adobe's
// product cache database. This build has no database reader yet, so run()
// finds nothing and the list stays empty.
#include "CZQRunner.h"

#include <string>
#include <vector>

struct CZQAdobeAppEntry
{
    std::string productName;
    std::string serial; // decoded
};

class CZQAdobeAppCollector : public CZQRunner
{
public:
    ~CZQAdobeAppCollector() override;
    int run(void *unused) override;

    const std::vector<CZQAdobeAppEntry> &entries() const { return mEntries; }

private:
    std::vector<CZQAdobeAppEntry> mEntries;
};
