#pragma once
// Display dumps of a qeljson::element: an indented text for log lines and
// nested HTML lists for reports. The JavaScript text and packet forms are
// members of the element (json_element.h).
//
// Null, raw JavaScript and binary values write nothing in either dump.
#include <string>

namespace qeljson {

class element;

std::string dump_element(const element &e);
std::string dump_element_html(const element &e);

} // namespace qeljson
