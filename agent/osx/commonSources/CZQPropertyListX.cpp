#include "CZQPropertyListX.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/SAX/XMLReader.h>

#include <cstdlib>

CZQPropertyListX CZQPropertyListX::dictionary()
{
    CZQPropertyListX v;
    v.mType = DICTIONARY;
    return v;
}

CZQPropertyListX CZQPropertyListX::array()
{
    CZQPropertyListX v;
    v.mType = ARRAY;
    return v;
}

CZQPropertyListX CZQPropertyListX::string(const std::string &text)
{
    CZQPropertyListX v;
    v.mType = STRING;
    v.mText = text;
    return v;
}

CZQPropertyListX CZQPropertyListX::integer(int64_t value)
{
    CZQPropertyListX v;
    v.mType = INTEGER;
    v.mText = std::to_string(value);
    return v;
}

CZQPropertyListX CZQPropertyListX::boolean(bool value)
{
    CZQPropertyListX v;
    v.mType = BOOLEAN;
    v.mText = value ? "true" : "false";
    return v;
}

int64_t CZQPropertyListX::integerValue() const
{
    if (mType != INTEGER && mType != REAL)
        return 0;
    return std::strtoll(mText.c_str(), nullptr, 10);
}

const CZQPropertyListX *CZQPropertyListX::find(const std::string &key) const
{
    if (mType != DICTIONARY)
        return nullptr;
    for (const auto &[name, value] : mEntries)
        if (name == key)
            return &value;
    return nullptr;
}

CZQPropertyListX &CZQPropertyListX::set(const std::string &key, CZQPropertyListX value)
{
    mType = DICTIONARY;
    for (auto &[name, existing] : mEntries) {
        if (name == key) {
            existing = std::move(value);
            return existing;
        }
    }
    mEntries.emplace_back(key, std::move(value));
    return mEntries.back().second;
}

size_t CZQPropertyListX::size() const { return mType == ARRAY ? mItems.size() : 0; }

const CZQPropertyListX *CZQPropertyListX::at(size_t i) const
{
    return mType == ARRAY && i < mItems.size() ? &mItems[i] : nullptr;
}

CZQPropertyListX &CZQPropertyListX::append(CZQPropertyListX value)
{
    mType = ARRAY;
    mItems.push_back(std::move(value));
    return mItems.back();
}

// --- reading ---

struct CZQPropertyListXParser
{
    static const Poco::XML::Element *nextElement(const Poco::XML::Node *node)
    {
        for (; node; node = node->nextSibling())
            if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                return static_cast<const Poco::XML::Element *>(node);
        return nullptr;
    }

    static const Poco::XML::Element *firstElement(const Poco::XML::Node *parent)
    {
        return nextElement(parent->firstChild());
    }

    static bool value(const Poco::XML::Element *element, int depth, CZQPropertyListX &out)
    {
        if (depth > CZQPropertyListX::kMaxDepth)
            return false;
        const std::string &name = element->nodeName();
        if (name == "dict") {
            out = CZQPropertyListX::dictionary();
            for (const Poco::XML::Element *key = firstElement(element); key;) {
                if (key->nodeName() != "key")
                    return false;
                const Poco::XML::Element *item = nextElement(key->nextSibling());
                if (!item)
                    return false;
                CZQPropertyListX child;
                if (!value(item, depth + 1, child))
                    return false;
                out.set(key->innerText(), std::move(child));
                key = nextElement(item->nextSibling());
            }
            return true;
        }
        if (name == "array") {
            out = CZQPropertyListX::array();
            for (const Poco::XML::Element *item = firstElement(element); item; item = nextElement(item->nextSibling())) {
                CZQPropertyListX child;
                if (!value(item, depth + 1, child))
                    return false;
                out.append(std::move(child));
            }
            return true;
        }
        static const std::pair<const char *, CZQPropertyListX::Type> scalars[] = {
            {"string", CZQPropertyListX::STRING}, {"integer", CZQPropertyListX::INTEGER},
            {"real", CZQPropertyListX::REAL},     {"date", CZQPropertyListX::DATE},
            {"data", CZQPropertyListX::DATA},
        };
        for (const auto &[tag, type] : scalars) {
            if (name == tag) {
                out = CZQPropertyListX();
                out.mType = type;
                out.mText = element->innerText();
                return true;
            }
        }
        if (name == "true" || name == "false") {
            out = CZQPropertyListX::boolean(name == "true");
            return true;
        }
        return false;
    }
};

bool CZQPropertyListX::fromXML(const std::string &bytes, CZQPropertyListX &out)
{
    try {
        Poco::XML::DOMParser parser;
        parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
        Poco::AutoPtr<Poco::XML::Document> document(parser.parseMemory(bytes.data(), bytes.size()));
        const Poco::XML::Element *root = document->documentElement();
        if (!root || root->nodeName() != "plist")
            return false;
        const Poco::XML::Element *top = CZQPropertyListXParser::firstElement(root);
        if (!top)
            return false;
        CZQPropertyListX parsed;
        if (!CZQPropertyListXParser::value(top, 1, parsed))
            return false;
        out = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

bool CZQPropertyListX::parse(const std::string &bytes, CZQPropertyListX &out, std::string *why)
{
    if (bytes.compare(0, 6, "bplist") == 0)
        return fromBinary(bytes, out, why);
    if (fromXML(bytes, out))
        return true;
    if (why)
        *why = bytes.empty() ? "empty" : "not a property list";
    return false;
}

std::string CZQPropertyListX::unreadable(const std::string &name, const std::string &why)
{
    return "\"" + name + "\" unreadable: " + why + ".";
}

// --- writing ---

namespace {

void appendEscaped(std::string &out, const std::string &text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void indent(std::string &out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

void element(std::string &out, int depth, const char *tag, const std::string &text)
{
    indent(out, depth);
    out += '<';
    out += tag;
    out += '>';
    appendEscaped(out, text);
    out += "</";
    out += tag;
    out += ">\n";
}

} // namespace

void CZQPropertyListX::writeXML(std::string &out, int depth) const
{
    switch (mType) {
    case DICTIONARY:
        if (mEntries.empty()) {
            indent(out, depth);
            out += "<dict/>\n";
            return;
        }
        indent(out, depth);
        out += "<dict>\n";
        for (const auto &[key, value] : mEntries) {
            element(out, depth + 1, "key", key);
            value.writeXML(out, depth + 1);
        }
        indent(out, depth);
        out += "</dict>\n";
        return;
    case ARRAY:
        if (mItems.empty()) {
            indent(out, depth);
            out += "<array/>\n";
            return;
        }
        indent(out, depth);
        out += "<array>\n";
        for (const CZQPropertyListX &item : mItems)
            item.writeXML(out, depth + 1);
        indent(out, depth);
        out += "</array>\n";
        return;
    case BOOLEAN:
        indent(out, depth);
        out += booleanValue() ? "<true/>\n" : "<false/>\n";
        return;
    case STRING: element(out, depth, "string", mText); return;
    case INTEGER: element(out, depth, "integer", mText); return;
    case REAL: element(out, depth, "real", mText); return;
    case DATE: element(out, depth, "date", mText); return;
    case DATA: element(out, depth, "data", mText); return;
    case NONE: element(out, depth, "string", std::string()); return;
    }
}

std::string CZQPropertyListX::toXML() const
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    writeXML(out, 0);
    out += "</plist>\n";
    return out;
}
