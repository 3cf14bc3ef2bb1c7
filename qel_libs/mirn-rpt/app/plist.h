#pragma once
// XML property lists for launchd jobs: plist_elem is one key of the
// top-level dictionary with its value, rendered once when it is built;
// get_plist joins the elements, in the order given, into the document.
// Keys and values are escaped as element text (forbidden code points
// dropped); only array items are indented, by one tab.
#include <string>
#include <vector>

namespace mirn {

struct plist_elem {
    plist_elem(const std::string &key, const std::string &value);
    plist_elem(const std::string &key, const char *value) : plist_elem(key, std::string(value)) {}
    plist_elem(const std::string &key, bool value);
    plist_elem(const std::string &key, const std::vector<std::string> &items);
    // Items up to the first null pointer.
    plist_elem(const std::string &key, const char *const *items);

    std::string xml;
};

std::string get_plist(const std::vector<plist_elem> &elements);

} // namespace mirn
