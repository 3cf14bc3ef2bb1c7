#include "CYNX2OperationLogIgnoreDirectory.h"

#include "CYNX2Settings.h"
#include "CYNX2XMLReader.h"

#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>

std::list<std::string> &CYNX2OperationLogIgnoreDirectory::extractIgnores(const std::string &home)
{
    mIgnores.clear();
    try {
        const CYNX2XMLReader reader(mPath, "ynx2");
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root)
            return mIgnores;
        const std::string tilde = home.empty() ? CYNX2Settings::getCurrentHomeDir() : home;
        Poco::XML::NodeIterator it(root, Poco::XML::NodeFilter::SHOW_ALL);
        it.nextNode(); // the ynx2 element itself
        for (Poco::XML::Node *node = it.nextNode(); node; node = it.nextNode()) {
            if (node->nodeType() != Poco::XML::Node::ELEMENT_NODE || node->nodeName() != "logPath")
                continue;
            std::string value = CYNX2XMLReader::getTagValue(it, false);
            if (!value.empty() && value[0] == '~')
                value.replace(0, 1, tilde);
            mIgnores.push_back(value);
        }
    } catch (...) {
        mIgnores.clear();
    }
    return mIgnores;
}
