#pragma once
// The system-information plug-in's messages, built and read in one place.
//
// Current-protocol messages travel on the plug-in channel; legacy ones are
// the same kind of packet sent on the session's message channel with
// "remote_info" pushed last (added by the sender's send step, popped by the
// receiving host). Each builder pushes its values in the order the wire
// wants; the readers pop them back.
//
// Objects from the peer (summaries, items, tracking data) are bounded: at
// most max_object_bytes packed and max_object_depth levels deep, else the
// read throws mirn::exception and the message is dropped. Every read of a
// malformed packet throws mirn::exception; nothing here ends the process.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace plugin_sysinfo::msg {

inline constexpr size_t max_object_bytes = 1u << 20;
inline constexpr int max_object_depth = 16;
// The word that ends a status message.
inline constexpr const char *status_tag = "report";

using element = qeljson::element;
using mirn::netbuf;

// Current protocol.
netbuf summary(const element &info);                                 // [info, "simple", "report"]
netbuf report_request(uint64_t id, const std::string &platform);     // [id, platform, "report", "request"]
netbuf report_cancel(int64_t id);                                    // [id, "stop", "report"]
netbuf report_status(uint64_t id, const std::string &status, int32_t progress, const std::string &text);
netbuf report(uint64_t id, const netbuf &gzip, const std::string &platform); // [id, gzip, platform, "detail", "report"]
netbuf log_request();                                                // ["log", "request"]
netbuf log_file(const netbuf &gzip);                                 // [gzip, "log_file"]
netbuf items_request(const std::set<std::string> &names, const std::string &level);
netbuf items_reply(const element &items, const std::string &level);  // [items, level, "info"]
netbuf tracking_switch(const std::string &word);                     // [word, "tracking"]
netbuf tracking_data(int32_t group, const element &items);           // [group, items, "data", "tracking"]

// Legacy commands, without the final "remote_info".
netbuf legacy_get(uint64_t id);                                      // [id, "get"]
netbuf legacy_stop(int64_t id);                                      // [id, "stop"]
netbuf legacy_status(uint64_t id, const std::string &status, int32_t progress, const std::string &text);
netbuf legacy_report(uint64_t id, const netbuf &gzip);               // [id, gzip, id, "msinfo32"]
netbuf legacy_log_get();                                             // ["log_get"]
netbuf legacy_log_file(const netbuf &gzip);                          // [gzip, "log_file"]

// The plain text command each side sends when its socket comes up.
std::string init_text(const std::map<std::string, std::string> &platform_info);

// Readers.
std::string pop_word(netbuf &b);
uint64_t pop_id(netbuf &b);
// The id when one is left, else 0.
uint64_t pop_optional_id(netbuf &b);
int64_t pop_signed_id(netbuf &b);
int32_t pop_int(netbuf &b);
netbuf pop_buffer(netbuf &b);
std::set<std::string> pop_names(netbuf &b);
// A peer's object within the bounds above.
element pop_object(netbuf &b);
// The deepest nesting of a value (a scalar is 1).
int depth_of(const element &e);

// The fields of a status message after its words: id, status and, for
// "short", progress and text.
struct status_fields {
    uint64_t id = 0;
    std::string status;
    int32_t progress = 0;
    std::string text;
};
status_fields pop_status(netbuf &b);

// One received message, read whole before anything acts on it.
struct message {
    enum kind_t {
        ignored,          // an unknown word at some level
        report_request,   // word: the asker's platform; id (0 when missing)
        log_request,
        items_request,    // word: level; names
        items_reply,      // word: level; object only for "high", "medium", "low"
        report_stop,      // signed_id
        report_status,    // status
        summary,          // object
        report_detail,    // word: type; gzip; id (0 when missing)
        tracking_data,    // object; group
        tracking_request,
        tracking_stop,
        log_file,         // gzip
        legacy_init,      // text
        legacy_unknown,   // word: the command
    } kind = ignored;
    uint64_t id = 0;
    int64_t signed_id = 0;
    std::string word;
    std::set<std::string> names;
    bool has_object = false;
    element object;
    netbuf gzip;
    int32_t group = 0;
    status_fields status;
    std::string text;
};
// Throw mirn::exception for a malformed message or an object out of bounds.
message decode_current(netbuf &b);
message decode_legacy(netbuf &b);

// Legacy "init": the object of the text after its last space, or false when
// the text is not an init text or has no space.
bool parse_init_text(const std::string &text, std::map<std::string, std::string> &out);

} // namespace plugin_sysinfo::msg
