#include "CYNX2XMLReader.h"

#include <Poco/DOM/DOMBuilder.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLFilterImpl.h>

#include <fstream>

namespace {

// Agent documents nest a few levels. A file nested deeper than this is
// refused while it is parsed: building, walking and freeing a DOM recurse
// over its depth, and a file from a user's directory must not be able to
// crash a root process.
constexpr int kMaxDepth = 256;

class DepthLimit : public Poco::XML::XMLFilterImpl
{
public:
    explicit DepthLimit(Poco::XML::XMLReader *parent) : XMLFilterImpl(parent) {}

    void startElement(const Poco::XML::XMLString &uri, const Poco::XML::XMLString &localName,
                      const Poco::XML::XMLString &qname, const Poco::XML::Attributes &attributes) override
    {
        if (++mDepth > kMaxDepth)
            throw Poco::XML::SAXException("elements nested too deeply");
        XMLFilterImpl::startElement(uri, localName, qname, attributes);
    }
    void endElement(const Poco::XML::XMLString &uri, const Poco::XML::XMLString &localName,
                    const Poco::XML::XMLString &qname) override
    {
        --mDepth;
        XMLFilterImpl::endElement(uri, localName, qname);
    }

private:
    int mDepth = 0;
};

} // namespace

CYNX2XMLReader::CYNX2XMLReader(const std::string &path, const std::string &rootTag)
{
    std::ifstream input(path, std::ios::binary);
    if (!input)
        throw Poco::FileNotFoundException(path);
    Poco::XML::InputSource source(input);
    source.setSystemId(path);
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    DepthLimit limit(&parser);
    Poco::XML::DOMBuilder builder(limit);
    mDocument = builder.parse(&source);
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

Poco::XML::Node *CYNX2XMLReader::getFirstElement() const
{
    return mElements && mElements->length() > 0 ? mElements->item(0) : nullptr;
}

std::string CYNX2XMLReader::getTagValue(Poco::XML::NodeIterator &iterator, bool raw)
{
    const Poco::XML::Node *node = iterator.nextNode();
    if (!node) {
        // A Poco iterator that has run off the end starts over from its root
        // on the next call, so a caller looping until null would walk the
        // document again for ever. Step back onto the last node: the
        // caller's next call then meets the end itself.
        iterator.previousNode();
        return std::string();
    }
    std::string value = node->getNodeValue();
    if (!raw && value.find_first_not_of("\r\n\t") == std::string::npos)
        value.clear();
    return value;
}
