#include <mirn-rpt/core/qelhtml.h>

namespace mirn {

namespace {

constexpr unsigned long no_pos = static_cast<unsigned long>(-1);

void read_attributes(const std::wstring& s, std::map<std::wstring, std::wstring>& attrs)
{
    std::size_t p = 0;
    while (p < s.size()) {
        // The item may start with a space left over from a double separator;
        // the next space after it ends a word.
        const std::size_t sp = s.find(L' ', p + 1);
        const std::size_t eq = s.find(L'=', p);
        if (eq != std::wstring::npos && (sp == std::wstring::npos || eq < sp)) {
            std::wstring name = s.substr(p, eq - p);
            if (!name.empty() && name[0] == L' ')
                name.erase(0, 1);
            std::wstring value;
            std::size_t i = eq + 1;
            if (i < s.size() && (s[i] == L'"' || s[i] == L'\'')) {
                const wchar_t quote = s[i++];
                while (i < s.size() && s[i] != quote) {
                    if (s[i] == L'\\' && i + 1 < s.size())
                        ++i;
                    value.push_back(s[i++]);
                }
                if (i < s.size())
                    ++i; // the closing quote
            } else {
                const std::size_t end = s.find(L' ', i);
                const std::size_t stop = end == std::wstring::npos ? s.size() : end;
                value = s.substr(i, stop - i);
                i = stop;
            }
            attrs[name] = value;
            p = i + 1;
        } else {
            const std::size_t stop = sp == std::wstring::npos ? s.size() : sp;
            const std::wstring word = s.substr(p, stop - p);
            if (!word.empty() && word != L"/" && word != L" ")
                attrs[word] = std::wstring();
            p = stop + 1;
        }
    }
}

} // namespace

bool qelhtml_next_tag(const std::wstring& text, unsigned long& pos, std::wstring& out,
                      std::map<std::wstring, std::wstring>& attrs)
{
    if (pos >= text.size() || text[pos] != L'<') {
        if (pos >= text.size()) {
            out.clear();
            pos = no_pos;
            return false;
        }
        const std::size_t next = text.find(L'<', pos + 1);
        out = text.substr(pos, next == std::wstring::npos ? std::wstring::npos : next - pos);
        pos = next == std::wstring::npos ? no_pos : next;
        return false;
    }
    const std::size_t close = text.find(L'>', pos + 1);
    if (close == std::wstring::npos) {
        out = text.substr(pos);
        pos = no_pos;
        return false;
    }
    const std::wstring inner = text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    const std::size_t space = inner.find(L' ');
    out = inner.substr(0, space);
    if (space != std::wstring::npos)
        read_attributes(inner.substr(space + 1), attrs);
    if (!inner.empty() && inner.back() == L'/' && !out.empty() && out.back() != L'/')
        out.push_back(L'/');
    return true;
}

std::wstring qelhtml_as_guitext(const std::wstring& text)
{
    std::wstring result;
    std::wstring token;
    std::map<std::wstring, std::wstring> attrs;
    unsigned long pos = 0;
    while (pos != no_pos) {
        if (!qelhtml_next_tag(text, pos, token, attrs))
            result += token;
        else if (token == L"br" || token == L"br/")
            result.push_back(L'\n');
        attrs.clear();
    }
    return result;
}

} // namespace mirn
