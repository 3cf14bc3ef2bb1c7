#pragma once
// mirn::tr_callback: the process translator that user-visible texts go
// through. The base translates nothing: the text comes back unchanged, so a
// layer that has no translation engine still shows its own texts.
#include <string>

namespace mirn {

class tr_callback {
public:
    virtual ~tr_callback() = default;
    // `out` receives the text of `source` for the reader, looked up in
    // `context` ("session" for the session host's texts).
    virtual void translate(std::string &out, const std::string &context, const std::string &source)
    {
        (void)context;
        out = source;
    }
    virtual std::string language() { return "en"; }
};

} // namespace mirn
