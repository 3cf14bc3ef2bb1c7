#include <mirn-rpt/data/xml_write_string.h>

#include <mirn-rpt/core/netbuf.h>

namespace mirn {

namespace {

template <class S, int Mode>
void escape_ascii(S& out, const char* data, std::size_t count)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned int cp = static_cast<unsigned char>(data[i]);
        const char* rep = xml_escape_replacement(cp, Mode);
        if (rep == nullptr && xml_allowed_code_point(cp))
            continue;
        out.append(data + run, i - run);
        if (rep != nullptr)
            out.append(rep, std::char_traits<char>::length(rep));
        run = i + 1;
    }
    out.append(data + run, count - run);
}

template <class S, int Mode>
void escape_utf8(S& out, const char* data, std::size_t count)
{
    // ASCII is its own UTF-8 form; only the rest needs the conversion, and it
    // gets all of it so invalid sequences are treated as the converter does.
    std::size_t ascii = 0;
    while (ascii < count && static_cast<unsigned char>(data[ascii]) < 0x80)
        ++ascii;
    escape_ascii<S, Mode>(out, data, ascii);
    if (ascii == count)
        return;
    xstd::llvm_convert_utf8_to_native_utf32(
        reinterpret_cast<const unsigned char*>(data + ascii), count - ascii,
        &xml_escape_impl<S, Mode>::handle_native_utf32, &out);
}

// The length of the incomplete UTF-8 sequence at the end of the bytes, if
// the last lead byte there announces more bytes than follow it.
std::size_t incomplete_utf8_tail(const std::string& text)
{
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(text[size - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

} // namespace

void escape_xml_text(std::string& out, const char* data, std::size_t count)
{
    escape_utf8<std::string, xml_escape_text>(out, data, count);
}

void escape_xml_attribute(std::string& out, const char* data, std::size_t count)
{
    escape_utf8<std::string, xml_escape_attribute>(out, data, count);
}

void escape_xml_text(netbuf& out, const char* data, std::size_t count)
{
    escape_utf8<netbuf, xml_escape_text>(out, data, count);
}

void escape_xml_attribute(netbuf& out, const char* data, std::size_t count)
{
    escape_utf8<netbuf, xml_escape_attribute>(out, data, count);
}

void xml_write_string::flush()
{
    if (pending_.empty())
        return;
    escape_xml_text(*out_, pending_.data(), pending_.size());
    pending_.clear();
}

void xml_write_string::xml_sax_element_begin(const std::string& name)
{
    flush();
    out_->push_back('<');
    *out_ += name;
}

void xml_write_string::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    flush();
    out_->push_back(' ');
    *out_ += name;
    out_->append("=\"");
    escape_xml_attribute(*out_, value.data(), value.size());
    out_->push_back('"');
}

void xml_write_string::xml_sax_element_children()
{
    flush();
    out_->push_back('>');
}

void xml_write_string::xml_sax_element_end(const std::string& name)
{
    flush();
    out_->append("</");
    *out_ += name;
    out_->push_back('>');
}

void xml_write_string::xml_sax_element_end_empty()
{
    flush();
    out_->append("/>");
}

void xml_write_string::xml_sax_text(const std::string& text)
{
    if (pending_.empty() && incomplete_utf8_tail(text) == 0) {
        escape_xml_text(*out_, text.data(), text.size());
        return;
    }
    std::string joined = std::move(pending_);
    joined += text;
    const std::size_t tail = incomplete_utf8_tail(joined);
    pending_.assign(joined, joined.size() - tail, tail);
    escape_xml_text(*out_, joined.data(), joined.size() - tail);
}

void xml_write_string::xml_sax_comment(const std::string& text)
{
    flush();
    out_->append("<!--");
    *out_ += text;
    out_->append("-->");
}

namespace {

// The writer's form with an element whose content wrote nothing (an
// unknown reference, only characters XML forbids) as "<name/>": read again,
// "<name></name>" is an empty element, so only that form rewrites to itself.
class normal_form_writer : public xml_write_string {
public:
    explicit normal_form_writer(std::string* target) : xml_write_string(target), out_(*target) {}

    void xml_sax_element_begin(const std::string& name) override
    {
        open_ = false;
        xml_write_string::xml_sax_element_begin(name);
    }
    void xml_sax_element_children() override
    {
        before_ = out_.size();
        xml_write_string::xml_sax_element_children();
        after_ = out_.size();
        open_ = true;
    }
    void xml_sax_element_end(const std::string& name) override
    {
        xml_write_string::xml_sax_element_end(name);
        if (open_ && out_.size() == after_ + name.size() + 3) {
            out_.resize(before_);
            out_.append("/>");
        }
        open_ = false;
    }
    void xml_sax_comment(const std::string& text) override
    {
        open_ = false;
        xml_write_string::xml_sax_comment(text);
    }

private:
    std::string& out_;
    bool open_ = false;   // since the last ">" of a start tag nothing but text came
    std::size_t before_ = 0, after_ = 0; // the output's size before and after that ">"
};

} // namespace

bool xml_normalize(std::string& text)
{
    std::string out;
    out.reserve(text.size()); // the rewrite is about as long as the input
    normal_form_writer writer(&out);
    if (!xml_sax_parser::parse_memory(&writer, text))
        return false;
    writer.flush();
    text.swap(out);
    return true;
}

} // namespace mirn
