#include "sysinfo_messages.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>

#include <algorithm>

namespace plugin_sysinfo::msg {

namespace {

void word(netbuf &b, const char *w) { mirn_packet<std::string>::push(b, std::string(w)); }
void str(netbuf &b, const std::string &s) { mirn_packet<std::string>::push(b, s); }
void u64(netbuf &b, uint64_t v) { mirn_packet<unsigned long long>::push(b, (unsigned long long)v); }
void i64(netbuf &b, int64_t v) { mirn_packet<long long>::push(b, (long long)v); }
void i32(netbuf &b, int32_t v) { mirn_packet<int>::push(b, int(v)); }
void buf(netbuf &b, const netbuf &v) { mirn_packet<netbuf>::push(b, v); }
void obj(netbuf &b, const element &e) { e.push(b); }

void status_values(netbuf &b, uint64_t id, const std::string &status, int32_t progress, const std::string &text)
{
    str(b, text);
    i32(b, progress);
    str(b, status);
    u64(b, id);
    word(b, "status");
}

} // namespace

netbuf summary(const element &info)
{
    netbuf b;
    obj(b, info);
    word(b, "simple");
    word(b, "report");
    return b;
}

netbuf report_request(uint64_t id, const std::string &platform)
{
    netbuf b;
    u64(b, id);
    str(b, platform);
    word(b, "report");
    word(b, "request");
    return b;
}

netbuf report_cancel(int64_t id)
{
    netbuf b;
    i64(b, id);
    word(b, "stop");
    word(b, "report");
    return b;
}

netbuf report_status(uint64_t id, const std::string &status, int32_t progress, const std::string &text)
{
    netbuf b;
    status_values(b, id, status, progress, text);
    word(b, status_tag);
    return b;
}

netbuf report(uint64_t id, const netbuf &gzip, const std::string &platform)
{
    netbuf b;
    u64(b, id);
    buf(b, gzip);
    str(b, platform);
    word(b, "detail");
    word(b, "report");
    return b;
}

netbuf log_request()
{
    netbuf b;
    word(b, "log");
    word(b, "request");
    return b;
}

netbuf log_file(const netbuf &gzip)
{
    netbuf b;
    buf(b, gzip);
    word(b, "log_file");
    return b;
}

netbuf items_request(const std::set<std::string> &names, const std::string &level)
{
    netbuf b;
    mirn_packet<std::set<std::string>>::push(b, names);
    str(b, level);
    word(b, "info");
    word(b, "request");
    return b;
}

netbuf items_reply(const element &items, const std::string &level)
{
    netbuf b;
    obj(b, items);
    str(b, level);
    word(b, "info");
    return b;
}

netbuf tracking_switch(const std::string &w)
{
    netbuf b;
    str(b, w);
    word(b, "tracking");
    return b;
}

netbuf tracking_data(int32_t group, const element &items)
{
    netbuf b;
    i32(b, group);
    obj(b, items);
    word(b, "data");
    word(b, "tracking");
    return b;
}

netbuf legacy_get(uint64_t id)
{
    netbuf b;
    u64(b, id);
    word(b, "get");
    return b;
}

netbuf legacy_stop(int64_t id)
{
    netbuf b;
    i64(b, id);
    word(b, "stop");
    return b;
}

netbuf legacy_status(uint64_t id, const std::string &status, int32_t progress, const std::string &text)
{
    netbuf b;
    status_values(b, id, status, progress, text);
    return b;
}

netbuf legacy_report(uint64_t id, const netbuf &gzip)
{
    netbuf b;
    u64(b, id);
    buf(b, gzip);
    u64(b, id);
    word(b, "msinfo32");
    return b;
}

netbuf legacy_log_get()
{
    netbuf b;
    word(b, "log_get");
    return b;
}

netbuf legacy_log_file(const netbuf &gzip) { return log_file(gzip); }

std::string init_text(const std::map<std::string, std::string> &platform_info)
{
    return "remote_info : " + cgi_get_param(platform_info, urlencode_strict);
}

std::string pop_word(netbuf &b)
{
    std::string w;
    mirn_packet<std::string>::pop(b, w);
    return w;
}

uint64_t pop_id(netbuf &b)
{
    unsigned long long v = 0;
    mirn_packet<unsigned long long>::pop(b, v);
    return v;
}

uint64_t pop_optional_id(netbuf &b) { return b.size() == 0 ? 0 : pop_id(b); }

int64_t pop_signed_id(netbuf &b)
{
    long long v = 0;
    mirn_packet<long long>::pop(b, v);
    return v;
}

int32_t pop_int(netbuf &b)
{
    int v = 0;
    mirn_packet<int>::pop(b, v);
    return v;
}

netbuf pop_buffer(netbuf &b)
{
    netbuf v;
    mirn_packet<netbuf>::pop(b, v);
    return v;
}

std::set<std::string> pop_names(netbuf &b)
{
    std::set<std::string> v;
    mirn_packet<std::set<std::string>>::pop(b, v);
    return v;
}

int depth_of(const element &e)
{
    int deepest = 0;
    if (const element::array_t *a = e.array_value()) {
        for (const element &item : *a)
            deepest = std::max(deepest, depth_of(item));
    } else if (const element::object_t *o = e.object_value()) {
        for (const auto &member : *o)
            deepest = std::max(deepest, depth_of(member.second));
    }
    return deepest + 1;
}

element pop_object(netbuf &b)
{
    const size_t before = size_t(b.size());
    element e;
    e.pop(b, false);
    const size_t used = before - size_t(b.size());
    if (used > max_object_bytes)
        throw mirn::exception(mirn::format("peer object of %1% bytes refused", used));
    if (depth_of(e) > max_object_depth)
        throw mirn::exception("peer object nested too deeply refused");
    return e;
}

status_fields pop_status(netbuf &b)
{
    status_fields f;
    f.id = pop_id(b);
    f.status = pop_word(b);
    if (f.status == "short") {
        f.progress = pop_int(b);
        f.text = pop_word(b);
    }
    return f;
}

message decode_current(netbuf &b)
{
    message m;
    const std::string first = pop_word(b);
    if (first == "request") {
        const std::string second = pop_word(b);
        if (second == "report") {
            m.kind = message::report_request;
            m.word = pop_word(b);
            m.id = pop_optional_id(b);
        } else if (second == "log") {
            m.kind = message::log_request;
        } else if (second == "info") {
            m.kind = message::items_request;
            m.word = pop_word(b);
            m.names = pop_names(b);
        }
    } else if (first == "info") {
        m.kind = message::items_reply;
        m.word = pop_word(b);
        if (m.word == "high" || m.word == "medium" || m.word == "low") {
            m.object = pop_object(b);
            m.has_object = true;
        }
    } else if (first == "report") {
        const std::string second = pop_word(b);
        if (second == "stop") {
            m.kind = message::report_stop;
            m.signed_id = pop_signed_id(b);
        } else if (second == "status") {
            m.kind = message::report_status;
            m.status = pop_status(b);
        } else if (second == "simple") {
            m.kind = message::summary;
            m.object = pop_object(b);
            m.has_object = true;
        } else if (second == "detail") {
            m.kind = message::report_detail;
            m.word = pop_word(b);
            m.gzip = pop_buffer(b);
            m.id = pop_optional_id(b);
        }
    } else if (first == "tracking") {
        const std::string second = pop_word(b);
        if (second == "data") {
            m.kind = message::tracking_data;
            m.object = pop_object(b);
            m.has_object = true;
            m.group = pop_int(b);
        } else if (second == "request") {
            m.kind = message::tracking_request;
        } else if (second == "stop") {
            m.kind = message::tracking_stop;
        }
    } else if (first == "log_file") {
        m.kind = message::log_file;
        m.gzip = pop_buffer(b);
    }
    return m;
}

message decode_legacy(netbuf &b)
{
    message m;
    m.word = pop_word(b);
    if (m.word == "stop") {
        m.kind = message::report_stop;
        m.signed_id = pop_signed_id(b);
    } else if (m.word == "get") {
        m.kind = message::report_request;
        m.id = pop_id(b);
    } else if (m.word == "status") {
        m.kind = message::report_status;
        m.status = pop_status(b);
    } else if (m.word == "msinfo32") {
        m.kind = message::report_detail;
        m.id = pop_id(b);
        m.gzip = pop_buffer(b);
    } else if (m.word == "log_get") {
        m.kind = message::log_request;
    } else if (m.word == "log_file") {
        m.kind = message::log_file;
        m.gzip = pop_buffer(b);
    } else if (m.word == "init") {
        m.kind = message::legacy_init;
        m.text = b.to_string();
    } else {
        m.kind = message::legacy_unknown;
    }
    return m;
}

bool parse_init_text(const std::string &text, std::map<std::string, std::string> &out)
{
    if (!starts_with(text, "remote_info") && !starts_with(text, "remote_inf_"))
        return false;
    const size_t space = text.rfind(' ');
    if (space == std::string::npos)
        return false;
    out = cgi_parse_param(text.substr(space + 1), '&', '=');
    return true;
}

} // namespace plugin_sysinfo::msg
