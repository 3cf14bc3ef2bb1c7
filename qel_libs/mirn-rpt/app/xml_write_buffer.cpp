#include <mirn-rpt/app/xml_write_buffer.h>

#include <mirn-rpt/data/xml_write_string.h>

namespace mirn {

void xml_write_buffer::xml_sax_element_begin(const std::string &name)
{
    m_out->append('<');
    m_out->append(name);
}

void xml_write_buffer::xml_sax_element_attribute(const std::string &name, const std::string &value)
{
    m_out->append(' ');
    m_out->append(name);
    m_out->append("=\"", 2);
    escape_xml_attribute(*m_out, value.data(), value.size());
    m_out->append('"');
}

void xml_write_buffer::xml_sax_element_children() { m_out->append('>'); }

void xml_write_buffer::xml_sax_element_end(const std::string &name)
{
    m_out->append("</", 2);
    m_out->append(name);
    m_out->append('>');
}

void xml_write_buffer::xml_sax_element_end_empty() { m_out->append("/>", 2); }

void xml_write_buffer::xml_sax_text(const std::string &text) { escape_xml_text(*m_out, text.data(), text.size()); }

void xml_write_buffer::xml_sax_comment(const std::string &text)
{
    m_out->append("<!--", 4);
    m_out->append(text);
    m_out->append("-->", 3);
}

} // namespace mirn
