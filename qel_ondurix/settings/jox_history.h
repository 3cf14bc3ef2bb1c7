#pragma once
// qel_jox::history: the GUI's read-only model of the access history that the
// service appends to "sessions.xml" in the installation directory. Each
// top-level element of the file is one record of key/value strings; records
// are grouped by their "session" value into one entry per access, which
// knows what kind of access it was, who and from where, whether it really
// happened and how many password attempts failed, and renders the
// translated one-line texts the history views show.
//
// Guarantees:
// - read_history() starts from nothing and takes one snapshot of the file;
//   it never fails: what cannot be read (no file, no permission, content
//   the parser gives up on) is simply missing from the result.
// - An entry is finalised (its summary built, its user name added to
//   `users`) exactly once: when the first record of the next new session id
//   arrives, or at the end of the file. Records of an already finalised
//   entry are still added but change neither its summary nor `users`.
// - Texts are built through the application's translator in the context the
//   caller names; values from the file fill the translated patterns in one
//   pass, so a "%2" in a user name stays text. The texts carry values the
//   remote side chose (user names, addresses, paths, arguments): they are
//   plain text, to be shown as such and never as rich text.
// - entry::time() gives 0 for a record whose "time" is missing or not in the
//   time form, so every record can be shown; a read logs once that it met
//   such records.
// One thread at a time per object; nothing here writes or locks the file.
#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel_jox {

class history {
public:
    // One event of the file: element name -> text, in key order.
    using record = std::map<std::string, std::string>;

    class entry {
    public:
        // Seconds since 1970 UTC of record `index`; 0 when its "time" is
        // missing or malformed, or when there is no such record.
        int64_t time(int index) const;
        // The record's value for `key`; "" when the key or the record is
        // missing.
        std::string value(int index, const std::string &key) const;
        // Appends one record and applies the kind rules (reader only).
        void add(const record &r, const char *context);
        // Builds `summary` once and returns `username` (reader only).
        std::string update(const char *context);

        std::vector<record> records;
        std::set<std::string> search_values;
        std::string kind; // "connect", "file", "action" or "" while undecided
        std::string username;
        std::string address;
        std::string action;
        std::string base;
        int result_index = -2; // the record of a successful action run
        QString summary;
        QString status_text; // how far a desktop access got
        int failed_attempts = 0;
        bool accessed = false;
    };

    // Clears the model and reads the file again; `context` is the
    // translation context of every text built while reading.
    void read_history(const char *context);
    // index -1: the entry's summary; 0 or more: that record's text. An
    // unknown session id gives an empty text.
    QString get_text(const char *context, const std::string &session_id, int index) const;
    void clear();

    std::map<std::string, entry> sessions;
    std::vector<std::string> session_ids; // in order of first appearance
    std::set<std::string> users;          // of every finalised entry
    std::set<std::string> kinds;          // every kind an entry had when a record was added
};

} // namespace qel_jox
