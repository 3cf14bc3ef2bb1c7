#include "jox_mail.h"

#include "jox_utils.h"

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/xml_sax_parser.h>

#include <QCoreApplication>

#include <vector>

namespace qel_jox {

namespace {

// Collects the text of a mail body: line breaks for "br", a link's target
// in place of its text. It also keeps the open elements, so that a body
// whose tags do not pair up is refused rather than half read.
class mail_text_handler : public mirn::xml_sax_events {
public:
    std::string text;

    void xml_sax_element_begin(const std::string &name) override
    {
        m_open.push_back(name);
        if (name == "br")
            text += '\n';
        else if (name == "a")
            m_in_link = true;
    }
    void xml_sax_element_attribute(const std::string &name, const std::string &value) override
    {
        if (m_in_link && name == "href")
            m_link = value;
    }
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string &name) override
    {
        if (m_open.empty() || m_open.back() != name)
            throw mirn::exception("unbalanced element " + name);
        if (name == "a")
            end_link();
        m_open.pop_back();
    }
    void xml_sax_element_end_empty() override
    {
        if (!m_open.empty())
            m_open.pop_back();
        end_link();
    }
    void xml_sax_text(const std::string &t) override { text += m_in_link ? m_link : t; }

    bool closed() const { return m_open.empty(); }

private:
    void end_link()
    {
        if (m_in_link) {
            m_in_link = false;
            m_link.clear();
        }
    }

    std::string m_link;
    bool m_in_link = false;
    std::vector<std::string> m_open;
};

std::string trimmed(const std::string &s)
{
    const char *const blanks = "\t\n\r ";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

void replace_all(std::string &text, const std::string &what, const std::string &with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string take(std::map<std::string, std::string> &mail, const char *key)
{
    std::string value;
    const auto it = mail.find(key);
    if (it != mail.end()) {
        value = std::move(it->second);
        mail.erase(it);
    }
    return value;
}

std::string translated(const std::string &source)
{
    if (source.empty())
        return source;
    const QByteArray bytes = QCoreApplication::translate("mail", source.c_str()).toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

void open_message(const std::string &subject, const std::string &text)
{
    mirn::send_email(std::string(), subject, text, jox_utils::get_path_install("mailopen.exe"));
}

} // namespace

std::string mail_strip_markup(const std::string &body)
{
    mail_text_handler handler;
    mirn::xml_sax_parser parser;
    if (!parser.push(&handler, body.data(), body.size()))
        throw mirn::exception("markup too long");
    const bool complete = parser.between_tokens();
    parser.finish(&handler);
    if (!complete || !handler.closed())
        throw mirn::exception("unclosed markup");
    return handler.text;
}

void mail_send(const std::map<std::string, std::string> &mail)
{
    try {
        std::map<std::string, std::string> m = mail;
        const std::string subject = trimmed(m["subject"]);
        if (m["flatbody"].empty())
            m["flatbody"] = m["body"];
        open_message(subject, m["flatbody"]);
    } catch (...) {
    }
}

void mail_translate_send(std::map<std::string, std::string> &mail)
{
    const mirn::fmt_dbg log("mail_translate_send");
    try {
        std::string subject = translated(take(mail, "subject"));
        std::string body = translated(take(mail, "body"));
        try {
            body = mail_strip_markup(body);
        } catch (const mirn::exception &e) {
            log.fmt_verbose("invalid mail provided: %1%", e.description());
        } catch (...) {
            log.fmt_verbose("invalid mail provided: NA");
        }
        for (const auto &[key, value] : mail) {
            const std::string placeholder = "%" + key + "%";
            replace_all(subject, placeholder, value);
            replace_all(body, placeholder, value);
        }
        open_message(subject, body);
    } catch (...) {
    }
}

} // namespace qel_jox
