#include "UninstallXMLReader.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/SAX/XMLReader.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace uninstall {

namespace {

std::vector<std::string> split(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The first element, in document order, reached from `node` by the names
// parts[at...].
Poco::XML::Node *find(Poco::XML::Node *node, const std::vector<std::string> &parts, size_t at)
{
    if (at == parts.size())
        return node;
    for (Poco::XML::Node *child = node->firstChild(); child; child = child->nextSibling()) {
        if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->nodeName() != parts[at])
            continue;
        if (Poco::XML::Node *found = find(child, parts, at + 1))
            return found;
    }
    return nullptr;
}

} // namespace

std::optional<std::string> CYNX2XMLReader::XMLFilePath(const std::string &filePath, const std::string &nodePath)
{
    std::ifstream in(filePath, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        if (bytes.size() > MAX_FILE_BYTES)
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    const std::vector<std::string> parts = split(nodePath);
    if (parts.empty())
        return std::nullopt;
    try {
        Poco::XML::DOMParser parser;
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
        Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(bytes);
        Poco::XML::Node *node = find(document.get(), parts, 0);
        if (!node)
            return std::nullopt;
        return node->innerText();
    } catch (const Poco::Exception &) {
        return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace uninstall
