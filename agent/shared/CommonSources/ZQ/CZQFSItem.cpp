#include "CZQFSItem.h"

#include "CZQDirectoryIterator.h"

CZQFSItem::~CZQFSItem() = default;

std::string CZQFSItem::getPath()
{
    std::string path;
    if (!mWalker)
        return path;
    const char separator = mWalker->getSeparatorChar();
    for (const std::string &element : mWalker->getPathStack()) {
        path += element;
        path += separator;
    }
    return path;
}
