#include "CYNX2XMLCreater.h"

#include <exception>
#include <iostream>

namespace {

// Attribute and text escaping of XML; control bytes XML cannot carry become blanks.
std::string escape(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? ' ' : static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

bool CYNX2XMLCreater::typeFilename(const std::string &type, const std::string &filename, std::string &document)
{
    // Written as text: the attributes must keep their order (ver, then type),
    // which the DOM serialiser would sort.
    try {
        document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ynx2 ver=\"1.0\" type=\"" + escape(type) +
                   "\"><filename>" + escape(filename) + "</filename></ynx2>";
        return true;
    } catch (const std::exception &) {
        std::cout << "** XML create error. **" << std::endl;
        return false;
    }
}
