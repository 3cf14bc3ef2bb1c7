#pragma once
// Reader of an agent XML file: parses it into a DOM document and keeps the
// elements with the requested tag name (any depth, document order). The
// reader owns both until it is destroyed.
//
// A missing or malformed file, or one nested deeper than 256 elements,
// throws from the constructor (Poco exceptions); callers catch.
// Single-threaded.
#include <string>

namespace Poco::XML {
class Document;
class Node;
class NodeIterator;
class NodeList;
} // namespace Poco::XML

class CYNX2XMLReader
{
public:
    CYNX2XMLReader(const std::string &path, const std::string &rootTag);
    CYNX2XMLReader();
    ~CYNX2XMLReader();

    CYNX2XMLReader(const CYNX2XMLReader &) = delete;
    CYNX2XMLReader &operator=(const CYNX2XMLReader &) = delete;

    Poco::XML::Document *getDocument() const { return mDocument; }
    // Elements named by the root tag; null without a document.
    Poco::XML::NodeList *getElements() const { return mElements; }
    // The first of them; null when there is none.
    Poco::XML::Node *getFirstElement() const;

    // Advances `iterator` by one node and returns that node's value. Unless
    // `raw`, a value made only of CR, LF and TAB is returned empty. Empty when
    // the iterator has no next node; the iterator then stays at the end, so
    // its next `nextNode()` gives null rather than starting over.
    static std::string getTagValue(Poco::XML::NodeIterator &iterator, bool raw);

private:
    Poco::XML::Document *mDocument = nullptr;
    Poco::XML::NodeList *mElements = nullptr;
};
