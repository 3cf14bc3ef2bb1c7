#pragma once
// Collects the visible files directly inside the walked directory whose
// names match: start with the pattern, or contain it when matching
// anywhere; "*" or an empty pattern takes every visible file. Never descends;
// directories and dot names are skipped. The list grows with each walk, in
// the order found.
#include "CZQDirectoryIteratorX.h"

#include <string>
#include <vector>

class CZQFindFiles : public CZQDirectoryIteratorX
{
public:
    CZQFindFiles();
    explicit CZQFindFiles(const std::string &pattern);
    CZQFindFiles(const std::string &pattern, bool fullPath);
    CZQFindFiles(const std::string &pattern, bool fullPath, bool matchAnywhere);
    ~CZQFindFiles() override;

    void fileJob(CZQFSItem *item) override;
    void directoryJob(CZQFSItem *item) override;

    // Full paths (walk path and name) or, when full paths are not wanted, names.
    const std::vector<std::string> &getList() const { return mList; }

private:
    std::string mPattern;
    std::vector<std::string> mList;
    bool mFullPath = true;
    bool mMatchAnywhere = false;
};
