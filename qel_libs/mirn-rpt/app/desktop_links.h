#pragma once
// E-mail addresses and links handed to the desktop: a plausibility check of
// an address, "mailto:" links, URL-encoded lists, and opening a link or file
// with the desktop's default handler (the system's `open` tool, detached,
// with "--" before the target so a target starting with "-" is never read
// as an option). Any thread.
#include <string>
#include <vector>

namespace mirn {

// An "@" that is neither first nor last, then a "." after it that neither
// follows it directly nor ends the text; later dots are not looked at.
bool verify_email(const std::string &address);

struct mailto {
    std::string to;
    std::string subject;
    std::string body;

    // "mailto:" + to as it stands, then "?subject=..." / "&body=..." for the
    // parts that are not empty, URL-encoded (space as %20).
    std::string as_string() const;
};

// Builds the mailto link and opens it; `unused` is kept for the callers.
void send_email(const std::string &to, const std::string &subject, const std::string &body,
                const std::string &unused = std::string());
// Opens the link or file with the desktop; `unused` is kept for the callers.
void open_link(const std::string &link, bool unused = false);

} // namespace mirn

// Each string URL-encoded (letters, digits and "_" kept, space as "+"),
// joined with "&".
std::string urlencode_join(const std::vector<std::string> &items);
