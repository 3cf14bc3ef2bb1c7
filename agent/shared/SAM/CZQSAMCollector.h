#pragma once
// The software-asset results of one collection run, in the order the data
// parsers appended them. run() fills it once from sam.conf; it never fails
// (an empty collector means no product was found). Single-threaded.
#include "CZQRunner.h"
#include "CZQSAMInfo.h"

#include <string>
#include <vector>

class CZQSAMCollector : public CZQRunner
{
public:
    ~CZQSAMCollector() override;
    // Runs the master parser over sam.conf into this collector; 0.
    int run(void *unused) override;

    void appendSAMInfo(const CZQSAMInfo &info) { mInfos.push_back(info); }
    // Index of the first result that lists `name` among its applications; -1.
    int findSAMInfo(const std::string &name) const;
    // The caller keeps `index` in range.
    const CZQSAMInfo &getSAMInfo(int index) const { return mInfos[static_cast<size_t>(index)]; }
    int getCount() const { return static_cast<int>(mInfos.size()); }

private:
    std::vector<CZQSAMInfo> mInfos;
};
