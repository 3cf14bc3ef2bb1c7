#include "jox_history_reader.h"

#include <qel_ondurix/control/jox_save_event.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/lang_parser.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/data/mmap.h>

#include <fcntl.h>

#include <exception>

xml_history_reader::xml_history_reader(qel_jox::history &target, const char *context)
    : m_history(target), m_context(context), m_writer(&m_text)
{
}

std::string xml_history_reader::get_history_data()
{
    try {
        const std::string path = jox_utils::get_path_install(qel_jox::save_event::file_name);
        mirn::_mmap *map = mirn::mmap_open(path.c_str(), O_RDONLY, 0);
        std::string content(static_cast<const char *>(map->data), std::size_t(map->length));
        mirn::mmap_close(map);
        return content;
    } catch (...) {
        return std::string();
    }
}

void xml_history_reader::read_sessions()
{
    try {
        const std::string content = get_history_data();
        // A parser that gives up on a size limit keeps what it delivered.
        mirn::xml_sax_parser::parse_memory(this, content);
        finalise_last();
    } catch (const std::exception &) {
    }
    if (m_bad_times > 0)
        mirn::errlog("read_sessions")
            .log(0, std::to_string(m_bad_times) + " history records without a valid time, shown at time 0");
    mirn::errlog("read_sessions").log(1, "done reading history");
}

void xml_history_reader::finalise_last()
{
    if (m_history.session_ids.empty())
        return;
    m_history.users.insert(m_history.sessions[m_history.session_ids.back()].update(m_context));
}

void xml_history_reader::xml_sax_element_begin(const std::string &name)
{
    m_names.push_back(name);
    if (depth() >= 3)
        m_writer.xml_sax_element_begin(name);
}

void xml_history_reader::xml_sax_element_attribute(const std::string &name, const std::string &value)
{
    if (depth() >= 3)
        m_writer.xml_sax_element_attribute(name, value);
}

void xml_history_reader::xml_sax_element_children()
{
    if (depth() >= 3)
        m_writer.xml_sax_element_children();
}

void xml_history_reader::xml_sax_comment(const std::string &text)
{
    if (depth() >= 3)
        m_writer.xml_sax_comment(text);
}

void xml_history_reader::xml_sax_text(const std::string &text)
{
    // Entities are already decoded; the value keeps the text as it reads.
    if (depth() >= 2)
        m_text.append(text);
}

void xml_history_reader::xml_sax_element_end(const std::string &name)
{
    if (depth() >= 3)
        m_writer.xml_sax_element_end(name);
    end_element();
}

void xml_history_reader::xml_sax_element_end_empty()
{
    if (depth() >= 3)
        m_writer.xml_sax_element_end_empty();
    end_element();
}

void xml_history_reader::end_element()
{
    if (m_names.empty())
        return; // an end tag that closes nothing
    const std::string name = std::move(m_names.back());
    m_names.pop_back();
    if (depth() == 0) {
        complete_record();
        m_record.clear();
        m_text.clear();
    } else if (depth() == 1) {
        m_record[name] = m_text.to_string();
        m_text.clear();
    }
}

void xml_history_reader::complete_record()
{
    if (m_record.empty())
        return;
    try {
        auto found = m_record.find("session");
        const std::string id = found == m_record.end() ? std::string() : found->second;
        if (m_history.sessions.find(id) == m_history.sessions.end()) {
            finalise_last();
            m_history.session_ids.push_back(id);
        }
        qel_jox::history::entry &e = m_history.sessions[id];
        e.add(m_record, m_context);
        m_history.kinds.insert(e.kind);
        try {
            (void)xstd::from_string<xstd::unix_time>(e.value(int(e.records.size()) - 1, "time"));
        } catch (const std::exception &) {
            ++m_bad_times;
        }
    } catch (const std::exception &) {
        mirn::errlog("xml_history_reader::end_element").log(1, "Cannot add data");
    }
}
