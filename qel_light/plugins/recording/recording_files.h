#pragma once
// Recording files and their names: the header variables of a session, the
// placeholders of names ("$[NAME]"), and the opening of a new numbered file
// in the destination folder, created for this user only (0600, never through
// a link, never over an existing file), or of an existing one to resume.
//
// Values that come from the relay or the peer ("QELUSER", "CODE", "GRID",
// "SESSION", "LOCATION", "REMOTE_HOST") are made harmless where they fill a
// name or folder: "/" becomes "_", "." and ".." become empty and control
// bytes go, so no name leaves its folder. They are put in only after every
// placeholder is expanded, so a "$[" in one is kept as it is, never
// expanded into a local value.
#include <qel_light/common/plugin_state.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qel_recording {

using string_map = std::map<std::string, std::string>;

// An open file the recorder writes with write(2).
class rec_file {
public:
    rec_file(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~rec_file();
    rec_file(const rec_file &) = delete;
    rec_file &operator=(const rec_file &) = delete;
    // Throws mirn::exception when the bytes cannot all be written.
    void write(const char *data, size_t length);
    void write(const std::string &bytes) { write(bytes.data(), bytes.size()); }
    const std::string &path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

// The session state's variables ("MODULE", "TIME", "HOST", "HOSTNAME",
// "LOCATION", "GRID", "SESSION", "QELUSER", "CODE", "REMOTE_HOST"). Throws
// when the host name cannot be had.
string_map header_variables(const plugin::state &session);

// Every "$[NAME]" replaced (20 rounds at most), then "__" made "_".
std::string expand_variables(std::string text, const string_map &variables);

// A new file "<destination>/<expanded template>-<n>.tvq", or none; the
// destination is replaced by its expanded form.
std::unique_ptr<rec_file> open_recording_file(const string_map &variables, std::string &destination,
                                              const std::string &file_template);

// An existing file of this user, for appending; none when it is missing,
// a link, not a regular file or another user's.
std::unique_ptr<rec_file> open_for_resume(const std::string &path);

// Test seams: the clock of the 15-second limit (absolute seconds), the file
// counter, and the Desktop folder.
void set_clock(std::function<int64_t()> seconds);
void set_file_counter(int64_t value);
int64_t file_counter();
void set_desktop(std::function<std::string()> folder);

} // namespace qel_recording
