#include "safe_id.h"

#include <cctype>
#include <vector>

namespace daemon_impl {

namespace {

bool reserved(const std::string &piece)
{
    std::string upper;
    for (unsigned char c : piece)
        upper += char(std::toupper(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// The characters are already limited to letters, digits and "-._", so of
// the file-name rules only the ending dot and the device names remain.
bool valid_piece(const std::string &piece)
{
    return !piece.empty() && piece.back() != '.' && !reserved(piece);
}

} // namespace

bool is_safe_path(const std::string &path)
{
    if (path.empty() || path.find("..") != std::string::npos)
        return false;
    for (unsigned char c : path) {
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum && c != '-' && c != '.' && c != '/' && c != '\\' && c != '_')
            return false;
    }
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (pieces.empty())
        return false;
    for (const std::string &p : pieces)
        if (!valid_piece(p))
            return false;
    return true;
}

bool is_safe_id(const std::string &id)
{
    return id.find('/') == std::string::npos && id.find('\\') == std::string::npos && is_safe_path(id);
}

} // namespace daemon_impl
