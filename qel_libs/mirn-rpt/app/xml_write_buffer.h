#pragma once
// The library's SAX-style XML writer with a netbuf as its target, for
// documents written to files or the wire (the access history, the
// translation sources).
//
// Every event appends its text at once; nothing is buffered or checked, so
// the caller keeps the order of events (begin, attributes, then children
// ... end, or end_empty). Names and comments are written as given; text and
// attribute values are escaped (forbidden code points dropped). The target
// is not owned and must outlive the writer; one thread at a time.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/xml_sax_parser.h>

#include <string>

namespace mirn {

class xml_write_buffer : public xml_sax_events {
public:
    explicit xml_write_buffer(netbuf *target) : m_out(target) {}

    void xml_sax_element_begin(const std::string &name) override;
    void xml_sax_element_attribute(const std::string &name, const std::string &value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string &name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string &text) override;
    void xml_sax_comment(const std::string &text) override;

private:
    netbuf *m_out;
};

} // namespace mirn
