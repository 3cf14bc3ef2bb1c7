#pragma once
// Elements the JSON tests build from text and numbers.
#include <mirn-rpt/data/json_element.h>

#include <string>

namespace mirn_test {

// The element that the JSON text parses to.
inline qeljson::element parse(const std::string &text)
{
    qeljson::element e;
    qeljson::element::parse_json(e, text.data(), text.size());
    return e;
}

// A number element.
inline qeljson::element number(long long n)
{
    qeljson::element e;
    e.make_number() = n;
    return e;
}

} // namespace mirn_test
