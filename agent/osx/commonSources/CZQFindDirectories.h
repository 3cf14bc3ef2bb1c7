#pragma once
// Collects the visible directories directly inside the walked directory whose
// names start with the prefix (all of them when it is empty), as full paths
// without a trailing "/". Never descends; files and dot names are skipped.
// The list grows with each walk, in the order found.
#include "CZQDirectoryIteratorX.h"

#include <string>
#include <vector>

class CZQFindDirectories : public CZQDirectoryIteratorX
{
public:
    CZQFindDirectories();
    explicit CZQFindDirectories(const std::string &prefix);
    ~CZQFindDirectories() override;

    void fileJob(CZQFSItem *item) override;
    void directoryJob(CZQFSItem *item) override;

    const std::vector<std::string> &getList() const { return mList; }

private:
    std::string mPrefix;
    std::vector<std::string> mList;
};
