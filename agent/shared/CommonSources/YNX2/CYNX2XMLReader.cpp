#include "CYNX2XMLReader.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/SAX/InputSource.h>

#include <fstream>

CYNX2XMLReader::CYNX2XMLReader(const std::string &path, const std::string &rootTag)
{
    std::ifstream input(path, std::ios::binary);
    if (!input)
        throw Poco::FileNotFoundException(path);
    Poco::XML::InputSource source(input);
    source.setSystemId(path);
    Poco::XML::DOMParser parser;
    mDocument = parser.parse(&source);
    try {
        mElements = mDocument->getElementsByTagName(rootTag);
    } catch (...) {
        mDocument->release();
        mDocument = nullptr;
        throw;
    }
}

CYNX2XMLReader::CYNX2XMLReader() = default;

CYNX2XMLReader::~CYNX2XMLReader()
{
    if (mElements)
        mElements->release();
    if (mDocument)
        mDocument->release();
}

std::string CYNX2XMLReader::getTagValue(Poco::XML::NodeIterator &iterator, bool raw)
{
    const Poco::XML::Node *node = iterator.nextNode();
    if (!node)
        return std::string();
    std::string value = node->getNodeValue();
    if (!raw && value.find_first_not_of("\r\n\t") == std::string::npos)
        value.clear();
    return value;
}
