#pragma once
// mirn::errlog: the single diagnostic channel of the remote-access half.
//
// Guarantees:
// - Any thread may log. The caller only formats one text and queues it under
//   a short lock; one writer thread per process (made by the first line,
//   never stopped) writes lines in queue order: a UTC stamp, a blank, the
//   tagged text with control bytes and "`" escaped as "`" plus two hex
//   digits, and a newline.
// - Runs of identical lines collapse into one counter line rewritten in
//   place; before stepping back over it the writer checks that the file is
//   still the one it wrote and has the length it left.
// - With a cut size S, a batch that leaves the file above S cuts it to its
//   newest S/2 bytes.
// - wait_for_flush() returns once every earlier line is written and the file
//   closed. Writer failures are swallowed; logging never throws (except a
//   throwing filter).
// - As root the file is opened without following links, created 0600, and
//   refused in a directory that others may write (unless sticky and the file
//   is root's own).
// - A log file whose name someone else holds (another user's file, a link,
//   no plain file; as root also in a folder others may write without the
//   sticky bit) is never written: the lines go to a file made beside it,
//   "<stem>.<16 random hex digits><extension>", created new (O_EXCL, no
//   link) 0600, and that is said once on standard error whatever the echo
//   setting. The normal name is used again once it is ours.
// - A copy bound to a host hands its lines to the host (filter and hooks set
//   by the start-up) and never starts a writer.
#include <cstddef>
#include <string>

namespace mirn {

// 1: "[pid] " before each text; 2: "[pid:tid] ". Programs set it directly.
extern int g_run_report_level;

class errlog {
public:
    errlog(const char *tag, bool enabled = true, const std::string *prefix = nullptr)
        : m_tag(tag), m_enabled(enabled), m_prefix(prefix)
    {
    }

    void log(int level, const char *text, size_t length) const;
    void log(int level, const std::string &text) const { log(level, text.data(), text.size()); }
    bool enabled() const { return m_enabled; }

    static void set_vlevel(int level);
    static void set_log_file(const std::string &path);
    static std::string get_log_file();
    static void set_cut_size(long bytes);
    static void enable_errlog_stderr(bool on);
    static void set_log_filter(int (*filter)(const char *line, size_t length));
    // Queues a line the caller formatted completely (its own `prefix` bytes of
    // stamp, a separator, the text, usually a newline); the bytes must live
    // until done(line) is called.
    static void log_line_direct(const char *line, size_t length, size_t prefix, void (*done)(void *));
    static void wait_for_flush();

private:
    const char *m_tag;
    bool m_enabled;
    const std::string *m_prefix;
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ", or "N".
std::string current_timestamp();
void init_errlog();

} // namespace mirn
