#include "jox_history.h"

#include "jox_history_reader.h"

#include <mirn-rpt/app/lang_parser.h>

#include <QCoreApplication>

#include <exception>

namespace qel_jox {

// Named, not anonymous: the unity build joins this file with others.
namespace history_texts {

// The translated source text; the translator renders the "[]" record form.
QString tr(const char *context, const char *source) { return QCoreApplication::translate(context, source); }
QString tr(const char *context, const std::string &source) { return tr(context, source.c_str()); }
QString utf8(const std::string &text) { return QString::fromUtf8(text.data(), int(text.size())); }

const char *const k_canceled = "canceled";
const char *const k_failed = "failed";
const char *const k_control = "control";
const char *const k_desktop = "[]Desktop access: <_arg _T=\"status\">%1</_arg>";
const char *const k_desktop_failed =
    "[]Desktop access: <_arg _T=\"status\">%1</_arg> (failed password attempts: <_arg _T=\"failed_nr\">%2</_arg>)";
const char *const k_file = "[]File access: \"<_arg _T=\"base\">%1</_arg>\"";
const char *const k_file_failed = "[]File access (failed password attempts: <_arg _T=\"failed_nr\">%1</_arg>)";
const char *const k_action = "[]Action execute: \"<_arg _T=\"action\">%1</_arg>\"";
const char *const k_action_failed =
    "[]Action execute: \"<_arg _T=\"action\">%1</_arg>\" (failed password attempts: <_arg _T=\"failed_nr\">%2</_arg>)";
const char *const k_user = "[](user: <_arg _T=\"user\">%1</_arg>)";
const char *const k_address = "[](address: <_arg _T=\"address\">%1</_arg>)";
const char *const k_file_operation = "[]<_arg _T=\"fop\">%1</_arg> : <_arg _T=\"location\">%2</_arg>";
const char *const k_action_start = "[]executing \"<_arg _T=\"what\">%1</_arg>\" with arguments: \"<_arg _T=\"args\">%2</_arg>\"";
const char *const k_record = "[]<_arg _T=\"op\">%1</_arg> : <_arg _T=\"status\">%2</_arg>";
const char *const k_result = "[](result: <_arg _T=\"op\" >%1</_arg>)";

std::string field(const history::record &r, const char *key)
{
    auto found = r.find(key);
    return found == r.end() ? std::string() : found->second;
}

} // namespace history_texts

using namespace history_texts;

int64_t history::entry::time(int index) const
{
    try {
        return xstd::from_string<xstd::unix_time>(value(index, "time")).seconds;
    } catch (const std::exception &) {
        return 0;
    }
}

std::string history::entry::value(int index, const std::string &key) const
{
    if (index < 0 || std::size_t(index) >= records.size())
        return std::string();
    auto found = records[std::size_t(index)].find(key);
    return found == records[std::size_t(index)].end() ? std::string() : found->second;
}

void history::entry::add(const record &r, const char *context)
{
    records.push_back(r);
    const int index = int(records.size()) - 1;
    for (const char *key : {"username", "address", "action", "file"})
        search_values.insert(field(r, key));
    if (username.empty())
        username = field(r, "username");
    if (address.empty())
        address = field(r, "address");
    if (base.empty())
        base = field(r, "base");

    const std::string id = field(r, "id");
    const std::string status = field(r, "status");
    if (kind.empty()) {
        if (id == "connect") {
            kind = "connect";
            status_text = tr(context, k_canceled);
        } else {
            if (r.count("file"))
                kind = "file";
            if (r.count("action"))
                kind = "action";
        }
    }
    if (kind != "connect") {
        if (id == "auth" && status == "failed")
            ++failed_attempts;
        if (kind == "action") {
            if (action.empty())
                action = field(r, "action");
            if (id == "exec" && status == "ok") {
                result_index = index;
                accessed = true;
            }
        } else if (kind == "file" && id == "file-size" && status == "ok") {
            accessed = true;
        }
    } else {
        if (status == "ok" && (id == "connect" || id == "code")) {
            status_text = tr(context, k_failed);
        } else if (status == "ok" && id == "light") {
            status_text = tr(context, k_control);
            accessed = true;
        } else if (status == "failed" && id == "connect") {
            ++failed_attempts;
        }
    }
}

std::string history::entry::update(const char *context)
{
    search_values.erase(std::string());
    if (kind == "connect") {
        if (failed_attempts < 2) {
            summary = tr(context, k_desktop).arg(status_text);
        } else {
            // Every access starts with one refused "connect" before the
            // password is asked for: that one is no failure.
            --failed_attempts;
            summary = tr(context, k_desktop_failed).arg(status_text, QString::number(failed_attempts));
        }
    } else if (kind == "file") {
        summary = failed_attempts != 0 ? tr(context, k_file_failed).arg(QString::number(failed_attempts))
                                       : tr(context, k_file).arg(utf8(base));
    } else if (kind == "action") {
        summary = failed_attempts != 0
            ? tr(context, k_action_failed).arg(utf8(action), QString::number(failed_attempts))
            : tr(context, k_action).arg(utf8(action));
    }
    if (!username.empty()) {
        summary += " " + tr(context, k_user).arg(utf8(username));
        if (!address.empty())
            summary += " " + tr(context, k_address).arg(utf8(address));
    }
    return username;
}

void history::clear()
{
    sessions.clear();
    session_ids.clear();
    users.clear();
    kinds.clear();
}

void history::read_history(const char *context)
{
    clear();
    xml_history_reader reader(*this, context);
    reader.read_sessions();
}

QString history::get_text(const char *context, const std::string &session_id, int index) const
{
    auto found = sessions.find(session_id);
    if (found == sessions.end())
        return QString();
    const entry &e = found->second;
    const int i = index >= 0 ? index : 0;
    const std::string id = e.value(i, "id");
    const std::string status = e.value(i, "status");
    QString text;
    bool built = false;
    if (index != -1 && e.kind != "connect") {
        if (e.kind == "file" && id.rfind("file-", 0) == 0) {
            text = tr(context, k_file_operation).arg(tr(context, id.substr(5)), utf8(e.value(index, "file")));
            built = true;
        } else if (e.kind == "action" && index == 0) {
            text = tr(context, k_action_start).arg(utf8(e.value(0, "action")), utf8(e.value(0, "args")));
            built = true;
        }
    }
    if (!built)
        text = index == -1 ? e.summary : tr(context, k_record).arg(tr(context, id), tr(context, status));
    if (e.kind == "action" && index == e.result_index)
        text += " " + tr(context, k_result).arg(utf8(e.value(index, "result")));
    return text;
}

} // namespace qel_jox
