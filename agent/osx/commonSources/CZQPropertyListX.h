#pragma once
// A property-list value (dictionary, array, string, number, boolean, date,
// data) with its XML form, standing in for the platform's property lists:
// the reports of system_profiler, the network preferences, the saved
// device-control file, application bundles' Info.plist and the preference
// files the asset collector is asked about.
//
// Dictionaries keep their keys in insertion order; a repeated key replaces
// the earlier value. Parsing never fetches the document type or any other
// external entity and refuses nesting deeper than kMaxDepth (XML) or
// kMaxBinaryDepth (binary); it reports a malformed document by its result,
// never by an exception.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CZQPropertyListX
{
public:
    enum Type { NONE, DICTIONARY, ARRAY, STRING, INTEGER, REAL, BOOLEAN, DATE, DATA };
    static constexpr int kMaxDepth = 128;
    static constexpr int kMaxBinaryDepth = 512;

    CZQPropertyListX() = default;
    static CZQPropertyListX dictionary();
    static CZQPropertyListX array();
    static CZQPropertyListX string(const std::string &text);
    static CZQPropertyListX integer(int64_t value);
    static CZQPropertyListX boolean(bool value);

    Type type() const { return mType; }
    bool isDictionary() const { return mType == DICTIONARY; }
    bool isArray() const { return mType == ARRAY; }
    bool isString() const { return mType == STRING; }

    // The text of a string, date or data value, or a number as written.
    const std::string &text() const { return mText; }
    int64_t integerValue() const;
    bool booleanValue() const { return mType == BOOLEAN && mText == "true"; }

    // Dictionary: the value of `key`, null when absent or not a dictionary.
    const CZQPropertyListX *find(const std::string &key) const;
    // Dictionary: sets `key`, returns the stored value.
    CZQPropertyListX &set(const std::string &key, CZQPropertyListX value);
    const std::vector<std::pair<std::string, CZQPropertyListX>> &entries() const { return mEntries; }

    // Array: element count, element `i` (null when out of range), append.
    size_t size() const;
    const CZQPropertyListX *at(size_t i) const;
    CZQPropertyListX &append(CZQPropertyListX value);

    // Parses an XML property list ("<plist>" with one value). False, with
    // `out` untouched, when the bytes are not one.
    static bool fromXML(const std::string &bytes, CZQPropertyListX &out);
    // Parses a binary property list ("bplist00") into the values its XML
    // form gives: integers in decimal, reals as the shortest decimal that
    // reads back ("nan", "+infinity", "-infinity"), dates as
    // "YYYY-MM-DDTHH:MM:SSZ" in UTC (whole seconds), data as base64, strings
    // in UTF-8, sets as arrays, a keyed archive's object id as its
    // {"CF$UID": n} dictionary. False, with `out` untouched and the reason
    // in `why`, for bytes that are not one or that break a bound: an offset
    // or a reference outside the file, a cycle, a count beyond the file's
    // size, nesting deeper than kMaxBinaryDepth, or more values or text than
    // a list may expand to through shared objects.
    static bool fromBinary(const std::string &bytes, CZQPropertyListX &out, std::string *why = nullptr);
    // Either form, told apart by the binary header.
    static bool parse(const std::string &bytes, CZQPropertyListX &out, std::string *why = nullptr);
    // The log text for a file that cannot be read as a property list.
    static std::string unreadable(const std::string &name, const std::string &why);

    // The XML property-list document of this value.
    std::string toXML() const;

private:
    Type mType = NONE;
    std::string mText;
    std::vector<std::pair<std::string, CZQPropertyListX>> mEntries; // dictionary
    std::vector<CZQPropertyListX> mItems;                            // array

    friend struct CZQPropertyListXParser;
    friend struct CZQBinaryPropertyListReader;
    void writeXML(std::string &out, int depth) const;
};
