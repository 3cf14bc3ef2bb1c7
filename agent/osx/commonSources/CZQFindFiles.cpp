#include "CZQFindFiles.h"

#include "CZQFSItem.h"

CZQFindFiles::CZQFindFiles() = default;

CZQFindFiles::CZQFindFiles(const std::string &pattern) : mPattern(pattern) {}

CZQFindFiles::CZQFindFiles(const std::string &pattern, bool fullPath) : mPattern(pattern), mFullPath(fullPath) {}

CZQFindFiles::CZQFindFiles(const std::string &pattern, bool fullPath, bool matchAnywhere)
    : mPattern(pattern), mFullPath(fullPath), mMatchAnywhere(matchAnywhere)
{
}

CZQFindFiles::~CZQFindFiles() = default;

void CZQFindFiles::fileJob(CZQFSItem *item)
{
    if (!item->isVisible())
        return;
    const std::string name = item->getName();
    const bool accepted = mPattern.empty() || mPattern == "*" ||
                          (mMatchAnywhere ? name.find(mPattern) != std::string::npos
                                          : name.compare(0, mPattern.size(), mPattern) == 0);
    if (accepted)
        mList.push_back(mFullPath ? item->getPath() + name : name);
}

void CZQFindFiles::directoryJob(CZQFSItem *) {}
