#include "CZQSCPreferencesX.h"

#include "CZQSystemRoot.h"

#include <fstream>
#include <iterator>
#include <sstream>

bool CZQSCPreferencesX::open(const std::string &)
{
    mOpen = false;
    std::ifstream in(CZQSystemRoot::path(PREFERENCES_FILE), std::ios::binary);
    if (!in)
        return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CZQPropertyListX root;
    if (!CZQPropertyListX::parse(bytes, root) || !root.isDictionary())
        return false;
    mRoot = std::move(root);
    mOpen = true;
    return true;
}

std::string CZQSCPreferencesX::currentSet() const
{
    const CZQPropertyListX *set = mOpen ? mRoot.find("CurrentSet") : nullptr;
    return set && set->isString() ? set->text() : std::string();
}

const CZQPropertyListX *CZQSCPreferencesX::getValue(const std::string &path) const
{
    if (!mOpen || path.empty() || path[0] != '/')
        return nullptr;
    const CZQPropertyListX *node = &mRoot;
    std::istringstream parts(path.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty())
            continue;
        node = node->find(part);
        if (!node)
            return nullptr;
    }
    return node;
}

std::string CZQSCPreferencesX::getLink(const std::string &path) const
{
    const CZQPropertyListX *node = getValue(path);
    const CZQPropertyListX *link = node ? node->find("__LINK__") : nullptr;
    return link && link->isString() ? link->text() : std::string();
}
