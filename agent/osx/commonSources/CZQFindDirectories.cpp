#include "CZQFindDirectories.h"

#include "CZQFSItem.h"

CZQFindDirectories::CZQFindDirectories() = default;

CZQFindDirectories::CZQFindDirectories(const std::string &prefix) : mPrefix(prefix) {}

CZQFindDirectories::~CZQFindDirectories() = default;

void CZQFindDirectories::fileJob(CZQFSItem *) {}

void CZQFindDirectories::directoryJob(CZQFSItem *item)
{
    if (!item->isVisible())
        return;
    const std::string name = item->getName();
    if (mPrefix.empty() || name.compare(0, mPrefix.size(), mPrefix) == 0)
        mList.push_back(item->getPath() + name);
}
