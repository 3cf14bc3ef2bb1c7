#pragma once
// How the settings model reads its XML files: every node under a root in
// document order, an element's value being the node that follows it. The
// walk ends at the first null from `nextElement` (the reader leaves the
// iterator at the end when a value runs off it).
#include "CYNX2XMLReader.h"

#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

class CYNX2SettingsWalk
{
public:
    explicit CYNX2SettingsWalk(Poco::XML::Node *root) : mIterator(root, Poco::XML::NodeFilter::SHOW_ALL)
    {
        mIterator.nextNode(); // the root itself
    }

    // The next element, null at the end.
    Poco::XML::Node *nextElement()
    {
        while (Poco::XML::Node *node = mIterator.nextNode()) {
            if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                return node;
        }
        return nullptr;
    }

    // The value of the element just met; the node taken is not met again.
    std::string value() { return CYNX2XMLReader::getTagValue(mIterator, false); }

private:
    Poco::XML::NodeIterator mIterator;
};

// What is wrong with a configuration file that did not parse: missing or
// unreadable, empty, or cut or garbled (the parser's own words).
inline std::string confFileFault(const std::string &path, const std::string &parserSays)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return path + " cannot be read (" + std::strerror(errno) + ")";
    if (info.st_size == 0)
        return path + " is empty";
    return path + " is not a whole XML document (" + parserSays + ")";
}
