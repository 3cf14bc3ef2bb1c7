#include "CYNX2PlistCollectorX.h"

#include "AssetFiles.h"
#include "CYNX2Logger.h"
#include "CYNX2Settings.h"
#include "CYNX2XMLMaker.h"
#include "CZQPropertyListX.h"

#include <Poco/Base64Decoder.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace {

void logInformation(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

std::string dataDescription(const std::string &base64)
{
    std::string clean;
    for (char c : base64)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean += c;
    std::string bytes;
    try {
        std::istringstream in(clean);
        Poco::Base64Decoder decoder(in);
        bytes.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    } catch (...) {
        return "<>";
    }
    // Four bytes to a group, as the platform describes data.
    std::string out = "<";
    char hex[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out += ' ';
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    return out + ">";
}

// "2024-03-05T14:07:09Z" -> "2024-03-05 14:07:09": the description's date
// and time pieces without the zone.
std::string dateDescription(const std::string &iso)
{
    std::string text = iso;
    const size_t t = text.find('T');
    if (t != std::string::npos)
        text[t] = ' ';
    if (!text.empty() && text.back() == 'Z')
        text.pop_back();
    return text;
}

// The kind and text of a value the lookup can report; false for containers.
bool describe(const CZQPropertyListX &value, std::string &kind, std::string &text)
{
    switch (value.type()) {
    case CZQPropertyListX::STRING:
        kind = "string";
        text = value.text();
        return true;
    case CZQPropertyListX::INTEGER:
        kind = "number";
        text = std::to_string(value.integerValue());
        return true;
    case CZQPropertyListX::REAL: {
        kind = "number";
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.15g", std::strtod(value.text().c_str(), nullptr));
        text = buffer;
        return true;
    }
    case CZQPropertyListX::DATE:
        kind = "date";
        text = dateDescription(value.text());
        return true;
    case CZQPropertyListX::DATA:
        kind = "data";
        text = dataDescription(value.text());
        return true;
    case CZQPropertyListX::BOOLEAN:
        kind = "boolean";
        text = value.booleanValue() ? "1" : "0";
        return true;
    default:
        return false;
    }
}

} // namespace

CYNX2PlistCollectorX::~CYNX2PlistCollectorX() = default;

std::string CYNX2PlistCollectorX::className(const CZQPropertyListX &value)
{
    switch (value.type()) {
    case CZQPropertyListX::DICTIONARY: return "__NSCFDictionary";
    case CZQPropertyListX::ARRAY: return "__NSCFArray";
    case CZQPropertyListX::STRING: return "__NSCFString";
    case CZQPropertyListX::INTEGER:
    case CZQPropertyListX::REAL: return "__NSCFNumber";
    case CZQPropertyListX::BOOLEAN: return "__NSCFBoolean";
    case CZQPropertyListX::DATE: return "__NSDate";
    case CZQPropertyListX::DATA: return "__NSCFData";
    default: return "";
    }
}

std::vector<std::string> CYNX2PlistCollectorX::split(const std::string &text, const std::string &delimiters)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (delimiters.find(c) != std::string::npos) {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

int CYNX2PlistCollectorX::run(void *)
{
    return collect(CYNX2Settings::getCYNX2Settings()->getPlistKeys());
}

int CYNX2PlistCollectorX::collect(const std::list<CYNX2collectPlist> &requests)
{
    for (const CYNX2collectPlist &request : requests) {
        CPlistInfo info;
        info.path = request.plistPath;
        info.key = request.plistKey;
        info.keyParts = split(info.key, "//");
        std::string line = "\tplist: path=" + info.path + "." + "key=" + info.key + ".";
        if (getPropertyListValue(info)) {
            mFound.push_back(info);
            line += "type=" + info.kind + " length=" + std::to_string(info.value.size()) + ".";
        } else {
            line += "result=false.";
        }
        logInformation(line);
    }
    if (!mFound.empty())
        storePlistAsset();
    return static_cast<int>(mFound.size());
}

bool CYNX2PlistCollectorX::getPropertyListValue(CPlistInfo &info)
{
    struct stat status{};
    if (::stat(info.path.c_str(), &status) != 0) {
        logInformation("\t\t\tFile dosnot Exists: path=" + info.path + ".");
        return false;
    }
    if (info.keyParts.empty())
        return false;
    CZQPropertyListX root;
    const std::string bytes = asset_files::readText(info.path, 64u << 20);
    std::string why;
    if (!CZQPropertyListX::parse(bytes, root, &why))
        logInformation("\t\t\t" + CZQPropertyListX::unreadable(info.path, why));
    if (!root.isDictionary())
        root = CZQPropertyListX::dictionary();
    const CZQPropertyListX *container = &root;
    for (size_t i = 0; i < info.keyParts.size(); ++i) {
        const std::string &part = info.keyParts[i];
        const CZQPropertyListX *value = container->find(part);
        if (!value) {
            logInformation("\t\t\tkey notfound: key=" + part + ".");
            return false;
        }
        if (i + 1 == info.keyParts.size()) {
            if (!describe(*value, info.kind, info.value)) {
                logInformation("\t\t\tcheck key = .  " + part + "\tclassname = .  " + className(*value));
                return false;
            }
            info.found = true;
            return true;
        }
        if (!value->isDictionary()) {
            logInformation("\t\t\tfalse key className " + className(*value));
            return false;
        }
        container = value;
    }
    return false;
}

void CYNX2PlistCollectorX::storePlistAsset()
{
    try {
        for (const CPlistInfo &info : mFound) {
            Poco::XML::Element *record = mMaker->addXMLElement(ASSET_PLISTS, ASSET_PLIST_PATH, info.path, nullptr);
            mMaker->addXMLElement(ASSET_PLISTS, ASSET_PLIST_KEY, info.key, record);
            if (!mMaker->addXMLElementAndAttr(ASSET_PLIST_VALUE, info.value, {{"type", info.kind}}, record))
                throw std::runtime_error("plist value");
        }
    } catch (...) {
        logError("[Asset] plist info Exception");
    }
}
