#pragma once
// How the settings model reads its XML files: every node under a root in
// document order, an element's value being the node that follows it. The
// walk ends at the first null from `nextElement` (the reader leaves the
// iterator at the end when a value runs off it).
#include "CYNX2XMLReader.h"

#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>

#include <string>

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
