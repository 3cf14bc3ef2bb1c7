#include "plist.h"

#include <mirn-rpt/data/xml_write_string.h>

namespace mirn {

namespace {

std::string key_line(const std::string &key)
{
    std::string out = "<key>";
    escape_xml_text(out, key.data(), key.size());
    out += "</key>\n";
    return out;
}

std::string string_element(const std::string &value)
{
    std::string out = "<string>";
    escape_xml_text(out, value.data(), value.size());
    out += "</string>";
    return out;
}

std::string array_element(const std::vector<std::string> &items)
{
    std::string out = "<array>\n";
    for (const std::string &item : items) {
        out += '\t';
        out += string_element(item);
        out += '\n';
    }
    out += "</array>";
    return out;
}

std::vector<std::string> list_of(const char *const *items)
{
    std::vector<std::string> out;
    for (; items && *items; ++items)
        out.emplace_back(*items);
    return out;
}

} // namespace

plist_elem::plist_elem(const std::string &key, const std::string &value) : xml(key_line(key) + string_element(value)) {}

plist_elem::plist_elem(const std::string &key, bool value) : xml(key_line(key) + (value ? "<true/>" : "<false/>")) {}

plist_elem::plist_elem(const std::string &key, const std::vector<std::string> &items)
    : xml(key_line(key) + array_element(items))
{
}

plist_elem::plist_elem(const std::string &key, const char *const *items) : plist_elem(key, list_of(items)) {}

std::string get_plist(const std::vector<plist_elem> &elements)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n"
                      "<dict>\n";
    for (const plist_elem &e : elements)
        out += e.xml + "\n";
    out += "</dict>\n</plist>";
    return out;
}

} // namespace mirn
