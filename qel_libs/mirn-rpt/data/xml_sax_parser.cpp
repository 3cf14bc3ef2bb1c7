#include <mirn-rpt/data/xml_sax_parser.h>

#include <mirn-rpt/data/hex.h>

#include <cctype>
#include <cstdint>
#include <map>

namespace mirn {

namespace {

const std::map<std::string, std::string>& entity_table()
{
    // Built once and never freed: parsers on any thread read it afterwards.
    static const auto* table = new std::map<std::string, std::string>{
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
    return *table;
}

// UTF-8 widened to six bytes, so that every 32-bit value has a form.
void append_extended_utf8(std::string& out, std::uint32_t v)
{
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
        return;
    }
    int n;
    unsigned char lead;
    if (v < 0x800) { n = 2; lead = 0xC0; }
    else if (v < 0x10000) { n = 3; lead = 0xE0; }
    else if (v <= 0x1FFFFF) { n = 4; lead = 0xF0; }
    else if (v <= 0x3FFFFFF) { n = 5; lead = 0xF8; }
    else { n = 6; lead = 0xFC; }
    char buf[6];
    for (int i = n - 1; i > 0; --i) {
        buf[i] = static_cast<char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    buf[0] = static_cast<char>(lead | v);
    out.append(buf, static_cast<std::size_t>(n));
}

// A character reference's digits as a value below 2^32; false when a byte
// is not a digit of its base or the value does not fit.
bool reference_value(const std::string& digits, unsigned base, std::uint32_t& value)
{
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        unsigned d;
        if (u >= '0' && u <= '9')
            d = u - '0';
        else if (base == 16 && std::isxdigit(u))
            d = static_cast<unsigned>(xstd::dehex(c));
        else
            return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// False for a malformed character reference, which makes the document bad;
// an unknown entity name appends nothing.
bool decode_entity(const std::string& name, std::string& out)
{
    if (name.empty())
        return true;
    if (name[0] == '#') {
        const bool hex = name.size() > 1 && name[1] == 'x';
        std::uint32_t v = 0;
        if (!reference_value(name.substr(hex ? 2 : 1), hex ? 16 : 10, v))
            return false;
        append_extended_utf8(out, v);
        return true;
    }
    const auto& table = entity_table();
    auto it = table.find(name);
    if (it != table.end())
        out += it->second;
    return true;
}

} // namespace

void xml_sax_events::xml_sax_comment(const std::string&) {}

void xml_sax_events::xml_sax_prepare(std::string& value) { prepare_attribute(value); }

void xml_sax_events::prepare_text(std::string& text)
{
    if (text.find('\r') == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(c);
        }
    }
    text.swap(out);
}

void xml_sax_events::prepare_attribute(std::string& value)
{
    std::size_t w = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
            ++i;
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        value[w++] = c;
    }
    value.resize(w);
}

bool xml_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void init_xml_sax() { (void)entity_table(); }

void xml_sax_parser::clear()
{
    text_.clear();
    entity_.clear();
    attr_name_.clear();
}

void xml_sax_parser::deliver_chunk(xml_sax_events* handler)
{
    std::string taken;
    if (text_.back() == '\r') {
        // Keep the CR so that a CR LF pair split here still becomes one LF.
        taken.assign(text_, 0, text_.size() - 1);
        text_.erase(0, text_.size() - 1);
    } else {
        taken.swap(text_);
    }
    xml_sax_events::prepare_text(taken);
    handler->xml_sax_text(taken);
}

bool xml_sax_parser::push(xml_sax_events* h, const char* data, std::size_t count)
{
    std::size_t i = 0;
    while (i < count) {
        const char c = data[i];
        switch (state_) {
        case 10:
            clear();
            state_ = 11;
            continue;
        case 11:
            if (c == '<') { ++i; state_ = 100; }
            else state_ = 200;
            continue;
        case 0:
            if (xml_whitespace(c)) ++i;
            else state_ = 10;
            continue;
        case 100:
            clear();
            if (c == '!') { ++i; state_ = 40; }
            else if (c == '?') { ++i; state_ = 30; }
            else state_ = 110;
            continue;
        case 30:
            ++i;
            if (c == '?') state_ = 31;
            continue;
        case 31:
            ++i;
            if (c == '>') state_ = 0;
            else if (c != '?') state_ = 30;
            continue;
        case 40:
            if (c == '-') { ++i; state_ = 50; }
            else state_ = 41;
            continue;
        case 41:
            ++i;
            if (c == '>') state_ = 0;
            continue;
        case 50:
            ++i;
            state_ = 51;
            continue;
        case 51:
            if (c == '-') { ++i; state_ = 52; continue; }
            if (text_.size() >= max_value) return false;
            text_.push_back(c);
            ++i;
            continue;
        case 52:
            if (c == '-') { ++i; state_ = 53; continue; }
            if (text_.size() + 2 > max_value) return false;
            text_.push_back('-');
            text_.push_back(c);
            ++i;
            state_ = 51;
            continue;
        case 53:
            xml_sax_events::prepare_text(text_);
            h->xml_sax_comment(text_);
            ++i;
            state_ = 10;
            continue;
        case 110:
            if (text_.empty()) {
                if (c == '/') { ++i; state_ = 111; continue; }
            } else if (xml_whitespace(c) || c == '/' || c == '>') {
                h->xml_sax_element_begin(text_);
                state_ = 120;
                continue;
            }
            if (text_.size() >= max_name) return false;
            text_.push_back(c);
            ++i;
            continue;
        case 111:
            clear();
            state_ = 112;
            continue;
        case 112:
            if (c == '>') {
                h->xml_sax_element_end(text_);
                ++i;
                state_ = 10;
                continue;
            }
            ++i;
            if (xml_whitespace(c)) continue;
            if (text_.size() >= max_name) return false;
            text_.push_back(c);
            continue;
        case 113:
            h->xml_sax_element_end_empty();
            ++i;
            state_ = 10;
            continue;
        case 120:
            clear();
            state_ = 130;
            continue;
        case 130:
            if (attr_name_.empty()) {
                if (xml_whitespace(c)) { ++i; continue; }
                if (c == '>') { ++i; state_ = 20; continue; }
                if (c == '/') { ++i; state_ = 113; continue; }
            } else if (xml_whitespace(c) || c == '=') {
                state_ = 140;
                continue;
            }
            if (attr_name_.size() >= max_name) return false;
            attr_name_.push_back(c);
            ++i;
            continue;
        case 140:
            ++i;
            if (c == '=') state_ = 141;
            continue;
        case 141:
            ++i;
            if (c == '"') state_ = 142;
            continue;
        case 142:
            text_.clear();
            entity_.clear();
            state_ = 143;
            continue;
        case 143:
            if (c == '&') { ++i; state_ = 144; continue; }
            if (c == '"') {
                h->xml_sax_prepare(text_);
                h->xml_sax_element_attribute(attr_name_, text_);
                ++i;
                state_ = 120;
                continue;
            }
            if (text_.size() >= max_value) return false;
            text_.push_back(c);
            ++i;
            continue;
        case 144:
            entity_.clear();
            state_ = 145;
            continue;
        case 145:
            if (c == ';') {
                if (!append_entity(text_, max_value)) return false;
                ++i;
                state_ = 143;
                continue;
            }
            if (entity_.size() >= max_entity) return false;
            entity_.push_back(c);
            ++i;
            continue;
        case 20:
            if (c == '<') { ++i; state_ = 21; continue; }
            h->xml_sax_element_children();
            state_ = 200;
            continue;
        case 21:
            if (c == '/') {
                h->xml_sax_element_end_empty();
                ++i;
                state_ = 22;
                continue;
            }
            h->xml_sax_element_children();
            state_ = 100;
            continue;
        case 22:
            ++i;
            if (c == '>') state_ = 10;
            continue;
        case 200:
            clear();
            state_ = 201;
            continue;
        case 201: {
            if (c == '<') {
                xml_sax_events::prepare_text(text_);
                if (!text_.empty())
                    h->xml_sax_text(text_);
                ++i;
                state_ = 100;
                continue;
            }
            if (text_.size() >= text_chunk)
                deliver_chunk(h);
            if (c == '&') { ++i; state_ = 210; continue; }
            // Take the run of plain bytes up to the next markup byte or the
            // chunk size at once; byte by byte gives the same result.
            std::size_t room = text_chunk > text_.size() ? text_chunk - text_.size() : 1;
            std::size_t end = i + 1;
            while (end < count && end - i < room && data[end] != '<' && data[end] != '&')
                ++end;
            text_.append(data + i, end - i);
            i = end;
            continue;
        }
        case 210:
            entity_.clear();
            state_ = 211;
            continue;
        case 211:
            if (c == ';') {
                if (!append_entity(text_, std::string::npos)) return false;
                ++i;
                state_ = 201;
                continue;
            }
            if (entity_.size() >= max_entity) return false;
            entity_.push_back(c);
            ++i;
            continue;
        default:
            return false;
        }
    }
    return true;
}

bool xml_sax_parser::append_entity(std::string& target, std::size_t limit)
{
    std::string decoded;
    if (!decode_entity(entity_, decoded))
        return false;
    if (limit != std::string::npos && target.size() + decoded.size() > limit)
        return false;
    target += decoded;
    return true;
}

bool xml_sax_parser::finish(xml_sax_events* h)
{
    if (state_ == 201 && !text_.empty()) {
        xml_sax_events::prepare_text(text_);
        h->xml_sax_text(text_);
    }
    clear();
    return true;
}

bool xml_sax_parser::parse_memory(xml_sax_events* h, const char* data, std::size_t count)
{
    xml_sax_parser parser;
    if (!parser.push(h, data, count))
        return false;
    return parser.finish(h);
}

bool xml_sax_parser::parse_memory(xml_sax_events* h, const std::string& text)
{
    return parse_memory(h, text.data(), text.size());
}

} // namespace mirn
