#include "CYNX2inifile.h"

#include "CTempFile.h"

namespace {

// The text after the first "=" that follows the first `key` of `line`, when
// the character right after that key is "=" or a blank.
bool keyedValue(const std::string &line, const std::string &key, std::string &value)
{
    const size_t at = line.find(key);
    if (at == std::string::npos || at + key.size() >= line.size())
        return false;
    const char next = line[at + key.size()];
    if (next != '=' && next != ' ')
        return false;
    const size_t equals = line.find('=', at + key.size());
    if (equals == std::string::npos)
        return false;
    value = CYNX2inifile::trimSpace(line.substr(equals + 1));
    return true;
}

} // namespace

std::string CYNX2inifile::trimSpace(const std::string &text)
{
    size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    size_t end = text.size();
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return text.substr(start, end - start);
}

bool CYNX2inifile::readLines(std::vector<std::string> &lines) const
{
    std::string bytes;
    if (mPath.empty() || !readBrowserData(mPath, mOwner, bytes))
        return false;
    const size_t piece = LINE_BUFFER - 1;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        if (end - at > piece)
            end = at + piece;
        lines.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return true;
}

bool CYNX2inifile::getSectionByIndex(int index, CYNX2FireFoxIni &section) const
{
    std::vector<std::string> lines;
    if (!readLines(lines))
        return false;
    int counter = -1;
    bool result = false;
    for (const std::string &line : lines) {
        if (!line.empty() && line[0] == '[') {
            if (counter >= index)
                break;
            ++counter;
            continue;
        }
        if (counter != index)
            continue;
        result = true;
        if (line.compare(0, 8, "Default=") == 0) {
            if (trimSpace(line.substr(8)) == "1")
                section.isDefault = true;
            continue;
        }
        std::string value;
        if (keyedValue(line, "Path", value))
            section.path = value;
    }
    return result;
}

std::string CYNX2inifile::getElement(const std::string &section, const std::string &key) const
{
    std::vector<std::string> lines;
    if (!readLines(lines))
        return std::string();
    bool inside = false;
    for (const std::string &line : lines) {
        if (!line.empty() && line[0] == '[') {
            inside = line.find(section) != std::string::npos;
            continue;
        }
        std::string value;
        if (inside && keyedValue(line, key, value))
            return value;
    }
    return std::string();
}
