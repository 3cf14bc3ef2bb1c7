#include "platform/preferences/preferences.h"

#include <mirn-rpt/core/system_root.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace platform::preferences {

namespace {

constexpr std::size_t max_lines = 256;
constexpr std::size_t max_line_bytes = 8192;

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string canonical_language_identifier(const std::string &identifier)
{
    std::string out = identifier;
    for (char &c : out)
        if (c == '_')
            c = '-';
    return out;
}

std::string identifier_from_locale(const std::string &locale)
{
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return std::string();
    return canonical_language_identifier(name);
}

std::optional<std::vector<std::string>> apple_languages()
{
    std::ifstream file(mirn::system_path("/Library/Preferences/AppleLanguages"));
    if (file) {
        std::vector<std::string> list;
        std::string line;
        std::size_t lines = 0;
        while (lines < max_lines && std::getline(file, line)) {
            ++lines;
            if (line.size() > max_line_bytes)
                continue;
            line = trim(line);
            if (!line.empty())
                list.push_back(line);
        }
        return list;
    }
    std::vector<std::string> list;
    const std::string language = env("LANGUAGE");
    if (!language.empty()) {
        std::size_t start = 0;
        while (start <= language.size()) {
            const auto end = std::min(language.find(':', start), language.size());
            const std::string id = identifier_from_locale(language.substr(start, end - start));
            if (!id.empty())
                list.push_back(id);
            start = end + 1;
        }
        if (!list.empty())
            return list;
    }
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = env(name);
        if (value.empty())
            continue;
        const std::string id = identifier_from_locale(value);
        if (id.empty())
            return std::nullopt;
        list.push_back(id);
        return list;
    }
    return std::nullopt;
}

} // namespace platform::preferences
