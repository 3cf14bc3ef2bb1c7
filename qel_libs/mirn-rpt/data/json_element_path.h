#pragma once
// The dotted path notation of qeljson::element, shared by the element's own
// accessors and the document's path expansion. Internal to the JSON files.
#include <string_view>

namespace qeljson {

class element;

struct path_step {
    bool is_index = false;
    bool insert = false;  // "[+n]"
    int index = -1;       // "[]" is -1
    std::string_view name;
};

// Reads the first step of a non-empty path into `step` and returns the rest.
std::string_view next_path_step(std::string_view path, path_step &step);

// Reads an index the way mirn::destringify<int> does: leading white space,
// an optional sign, the longest run of digits, clamped to int; 0 without digits.
int read_path_index(std::string_view text);

// The reading access: the addressed element or null.
const element *find_path(const element &root, std::string_view path);

} // namespace qeljson
