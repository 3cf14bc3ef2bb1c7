#pragma once
// qel_jox::save_event: one record of the access history, the file
// "sessions.xml" in the installation directory, one line per record:
// "<event>" then "<key>value</key>" for every key in byte order of the keys
// (so "MAC" comes before the lower-case ones), then "</event>" and a line
// feed. Values are XML-escaped ("&", "<", ">"), characters outside the XML
// ranges dropped, line breaks kept.
//
// Guarantees:
// - A record is collected while a message or request is handled and written
//   when it goes away (when `save` is set), so every way out of a handler
//   leaves it; the destructor never throws.
// - A record without "status" (or with an empty one) is never written.
// - Each record is one write(2) of its whole line to the file opened by its
//   absolute path (jox_utils::get_path_install) with O_APPEND and
//   O_NOFOLLOW, so concurrent writers of any process never interleave and a
//   link planted in the installation directory is refused. A new file is
//   created 0644: the history window reads it as the logged-in user.
// - A record with a "code" (the session code, which lets its reader join
//   the session) reaches "sessions.xml" without it; the whole record goes
//   to "session_codes.xml" beside it, the writer's own file, kept 0600.
// - A failure to write is logged ("cannot save event to: sessions.xml",
//   tag "control_rpc") and the record is dropped; nothing else happens.
#include <qel_ondurix/control/jox_connection_def.h>

#include <ctime>
#include <map>
#include <string>

namespace qel_jox {

class save_event {
public:
    // "id" = id; "grid_conf" and "grid_address" from the record.
    save_event(const std::string &id, const connection_def &record, bool save);
    virtual ~save_event();
    save_event(const save_event &) = delete;
    save_event &operator=(const save_event &) = delete;

    // "auth_type": "chmd5", else "plain", else "none", by the keys present.
    void auth(const string_map &authentication);
    // "username", "address" and "session" from the keys of the same names,
    // empty when missing; every call overwrites the three.
    void info(const string_map &client_info);
    // Writes the record now (with "time"), when it has a status.
    void dump();

    // The line dump() writes for these fields and time, without the line
    // feed; "" when there is no status.
    static std::string line(const std::map<std::string, std::string> &fields, time_t now);

    std::map<std::string, std::string> fields;
    bool save;

    // The file name in the installation directory.
    static const char *const file_name;      // "sessions.xml"
    static const char *const code_file_name; // "session_codes.xml"
    // Where "time" comes from; tests pin it.
    static time_t (*g_now)();
};

} // namespace qel_jox
