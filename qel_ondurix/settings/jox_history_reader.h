#pragma once
// xml_history_reader: the SAX handler that fills a qel_jox::history from the
// access-history file. Depth 1 is a record element, depth 2 a field
// element whose text is the value; anything nested deeper is kept as XML
// markup inside the field's value (attribute values escaped again). The
// attributes of record and field elements are ignored, as is text directly
// inside a record; a record without fields is ignored, and a later field of
// the same name replaces an earlier one.
//
// Events that do not match an open element (a stray end tag) are ignored;
// the reader never fails on the file's structure. A record that cannot be
// added is dropped with a log line and reading goes on. One thread; the
// history and the context must outlive the reader.
#include <qel_ondurix/settings/jox_history.h>

#include <mirn-rpt/app/xml_write_buffer.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/xml_sax_parser.h>

#include <string>
#include <vector>

class xml_history_reader : public mirn::xml_sax_events {
public:
    xml_history_reader(qel_jox::history &target, const char *context);

    // Parses the whole file into the history and finalises its last entry.
    // Exceptions are caught: what was read so far is kept.
    void read_sessions();
    // The whole file as one string; "" when it cannot be read.
    static std::string get_history_data();
    // Ends the element on top of the stack (after its end or empty end).
    void end_element();

    // Records whose "time" cannot be read met so far.
    int bad_times() const { return m_bad_times; }

    void xml_sax_element_begin(const std::string &name) override;
    void xml_sax_element_attribute(const std::string &name, const std::string &value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string &name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string &text) override;
    void xml_sax_comment(const std::string &text) override;

private:
    void complete_record();
    void finalise_last();
    std::size_t depth() const { return m_names.size(); }

    qel_jox::history &m_history;
    const char *m_context;
    std::vector<std::string> m_names;
    qel_jox::history::record m_record;
    mirn::netbuf m_text;
    mirn::xml_write_buffer m_writer;
    int m_bad_times = 0;
};
