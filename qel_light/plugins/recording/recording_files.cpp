#include "recording_files.h"

#include <qel_light/plugins/common/builtin_frame.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

extern char **environ;

namespace qel_recording {

namespace {

const mirn::errlog g_log("recording");

std::mutex g_seam_lock;
std::function<int64_t()> g_clock;
std::function<std::string()> g_desktop;
std::mutex g_counter_lock;
int64_t g_counter = 1;

int64_t now_seconds()
{
    std::lock_guard<std::mutex> l(g_seam_lock);
    return g_clock ? g_clock() : int64_t(std::time(nullptr));
}

std::string desktop()
{
    std::function<std::string()> f;
    {
        std::lock_guard<std::mutex> l(g_seam_lock);
        f = g_desktop;
    }
    return f ? f() : builtin::desktop_folder();
}

std::string state_text(const plugin::state &s, const std::string &key)
{
    std::string out;
    try {
        if (!s.state_get(key, out))
            out.clear();
    } catch (...) {
        out.clear();
    }
    return out;
}

// A value from outside made safe for a file or folder name.
std::string name_safe(std::string v)
{
    std::string out;
    for (char c : v) {
        if ((unsigned char)c < 0x20 || c == 0x7f)
            continue;
        out += c == '/' ? '_' : c;
    }
    return out == "." || out == ".." ? std::string() : out;
}

const char *const k_outside_names[] = {"QELUSER", "CODE", "GRID", "SESSION", "LOCATION", "REMOTE_HOST"};

// What stands for outside value i while the placeholders are expanded: no
// "$[", no bytes that name_safe keeps, so the value is never expanded
// itself nor joined with its neighbours into a placeholder.
std::string outside_token(size_t i) { return std::string("\x01") + char('A' + i) + "\x01"; }

// Every "$[NAME]" replaced, searching from the start each round.
std::string expand_placeholders(std::string text, const string_map &variables)
{
    for (int round = 0; round < 20; ++round) {
        if (text.size() < 2)
            break;
        const size_t open = text.find("$[");
        if (open == std::string::npos)
            break;
        size_t close = text.find(']', open + 2);
        if (close == std::string::npos) {
            text += ']';
            close = text.size() - 1;
        }
        const std::string name = text.substr(open + 2, close - open - 2);
        auto it = variables.find(name);
        text.replace(open, close - open + 1, it == variables.end() ? std::string() : it->second);
    }
    return text;
}

// "__" made "_" in one left-to-right pass.
std::string collapse_underscores(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_')
            ++i;
    }
    return out;
}

// The text expanded with the outside values put in, made name-safe, only
// after every placeholder is gone: they are taken literally.
std::string expand_with_outside(const std::string &text, const string_map &variables,
                                const string_map &outside)
{
    std::string expanded = expand_placeholders(text, variables);
    for (size_t i = 0; i < std::size(k_outside_names); ++i) {
        auto it = outside.find(k_outside_names[i]);
        const std::string value = it == outside.end() ? std::string() : it->second;
        const std::string token = outside_token(i);
        for (size_t at = expanded.find(token); at != std::string::npos;
             at = expanded.find(token, at + value.size()))
            expanded.replace(at, token.size(), value);
    }
    return collapse_underscores(expanded);
}

void make_folders(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/')
            ::mkdir(path.substr(0, at).c_str(), 0700);
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

rec_file::~rec_file()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void rec_file::write(const char *data, size_t length)
{
    while (length) {
        const ssize_t w = ::write(m_fd, data, length);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw mirn::exception(mirn::format("cannot write %1%: %2%", m_path, std::strerror(errno)));
        data += w;
        length -= size_t(w);
    }
}

string_map header_variables(const plugin::state &session)
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        throw mirn::exception("gethostname");
    const std::string full = host;
    const size_t dot = full.find('.');
    const std::string short_name = full.substr(0, dot);
    const std::string domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
    return {
        {"MODULE", "QelLight"},
        {"TIME", std::to_string(now_seconds())},
        {"HOST", short_name},
        {"HOSTNAME", domain + "\\" + short_name},
        {"LOCATION", state_text(session, "type")},
        {"GRID", state_text(session, "session_params.grid_string")},
        {"SESSION", state_text(session, "session_params.sid_string")},
        {"QELUSER", state_text(session, "session_params.username")},
        {"CODE", state_text(session, "session_params.code")},
        {"REMOTE_HOST", state_text(session, "sysinfo.simple.host")},
    };
}

std::string expand_variables(std::string text, const string_map &variables)
{
    return collapse_underscores(expand_placeholders(std::move(text), variables));
}

std::unique_ptr<rec_file> open_recording_file(const string_map &variables, std::string &destination,
                                              const std::string &file_template)
{
    const int64_t start = now_seconds();
    string_map v = variables, outside;
    for (size_t i = 0; i < std::size(k_outside_names); ++i) {
        auto it = v.find(k_outside_names[i]);
        if (it == v.end())
            continue;
        outside[it->first] = name_safe(it->second);
        it->second = outside_token(i);
    }
    const time_t t = time_t(start);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    v["TIME"] = date;
    const std::string tmpl = file_template.empty() ? "$[HOST]-$[TIME]" : file_template;
    for (char **e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            v.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (!destination.empty())
        destination = expand_with_outside(destination, v, outside);
    else
        destination = desktop();
    if (!destination.empty())
        make_folders(destination);

    const std::string name = expand_with_outside(tmpl, v, outside);
    const std::string base = destination + (!destination.empty() && destination.back() == '/' ? "" : "/") + name;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt == 0)
            g_log.log(0, mirn::format("starting recording: %1%", base));
        int fd = -1;
        std::string path;
        {
            std::lock_guard<std::mutex> l(g_counter_lock);
            int64_t n = g_counter;
            // Taken names are skipped; a file that appears meanwhile is
            // never truncated (O_EXCL), its number is skipped as well.
            for (;;) {
                while (n < 101 && exists(base + "-" + std::to_string(n) + ".tvq"))
                    ++n;
                std::string number;
                if (n >= 101) {
                    g_counter = 101;
                    number = std::to_string(start);
                } else {
                    g_counter = n;
                    number = std::to_string(n);
                }
                path = base + "-" + number + ".tvq";
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd >= 0 || errno != EEXIST || n >= 101)
                    break;
                ++n;
            }
        }
        if (fd >= 0) {
            g_log.log(0, mirn::format("using %1%", path));
            return std::make_unique<rec_file>(fd, path);
        }
        {
            std::lock_guard<std::mutex> l(g_counter_lock);
            ++g_counter;
        }
        g_log.log(0, "retrying ...");
        if (now_seconds() - start >= 15) {
            g_log.log(0, "was not able to open recording in 15s!!");
            return nullptr;
        }
    }
    return nullptr;
}

std::unique_ptr<rec_file> open_for_resume(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<rec_file>(fd, path);
}

void set_clock(std::function<int64_t()> seconds)
{
    std::lock_guard<std::mutex> l(g_seam_lock);
    g_clock = std::move(seconds);
}

void set_file_counter(int64_t value)
{
    std::lock_guard<std::mutex> l(g_counter_lock);
    g_counter = value;
}

int64_t file_counter()
{
    std::lock_guard<std::mutex> l(g_counter_lock);
    return g_counter;
}

void set_desktop(std::function<std::string()> folder)
{
    std::lock_guard<std::mutex> l(g_seam_lock);
    g_desktop = std::move(folder);
}

} // namespace qel_recording
