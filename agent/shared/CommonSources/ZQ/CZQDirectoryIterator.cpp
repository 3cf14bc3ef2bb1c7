#include "CZQDirectoryIterator.h"

#include "CZQFSItem.h"

CZQDirectoryIterator::~CZQDirectoryIterator() = default;

void CZQDirectoryIterator::iterate(const std::string &path)
{
    mPathStack.clear();
    if (path.empty()) {
        iterateDir();
        return;
    }
    std::string full = path;
    const char separator = getSeparatorChar();
    if (full.back() != separator)
        full += separator;
    dividePath(full);
    iterateDir(full);
    mPathStack.clear();
}

void CZQDirectoryIterator::iterate(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths)
        iterate(path);
}

void CZQDirectoryIterator::dividePath(const std::string &path)
{
    const char separator = getSeparatorChar();
    std::string::size_type start = 0;
    std::string::size_type found;
    while (start < path.size() && (found = path.find(separator, start + 1)) != std::string::npos) {
        mPathStack.push_back(path.substr(start, found - start));
        start = found + 1;
    }
    if (start < path.size())
        mPathStack.push_back(path.substr(start));
}

void CZQDirectoryIterator::iterateThisDir(CZQFSItem *item)
{
    if (!item)
        return;
    pushPath(item->getName());
    iterateDir(item->getPath());
    popPath();
}
