#include "background_hold.h"

#include <platform/display/x11_display.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/config_store.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace kvsc::mac {
namespace {

const char *const backgrounds_key = "/qellight/desktop/optimize/backgrounds";
const char *const active_key = "/qellight/desktop/optimize/active";
constexpr uint32_t gray_rgb = 0x00404040;

// An open count file, locked exclusively for as long as it lives.
class locked_count_file {
public:
    locked_count_file()
    {
        const std::string path = count_file_path();
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw mirn::exception::system_error("count_file", "open");
        struct stat st;
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
            ::close(m_fd);
            m_fd = -1;
            throw mirn::exception("count file is not a private regular file");
        }
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                throw mirn::exception::system_error("count_file", "flock");
            }
        }
    }
    ~locked_count_file()
    {
        if (m_fd >= 0)
            ::close(m_fd);  // also drops the lock
    }
    int32_t read() const
    {
        char buf[4];
        const ssize_t n = pread(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return 0;
        // The file holds one packed number; it ends with its length byte.
        std::string packet(buf, size_t(n));
        return int32_t(mirn::packet_pop_signed(packet, 4));
    }
    void write(int32_t value)
    {
        std::string packet;
        mirn::packet_push_signed(packet, value);
        if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, packet.data(), packet.size(), 0) != ssize_t(packet.size()))
            throw mirn::exception::system_error("count_file", "write");
    }

private:
    int m_fd = -1;
};

const mirn::fmt_dbg &log_of(const char *name)
{
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<mirn::fmt_dbg>> logs;
    std::lock_guard lock(m);
    auto &slot = logs[name];
    if (!slot)
        slot = std::make_unique<mirn::fmt_dbg>(name);
    return *slot;
}

void paint_root(bool gray)
{
    try {
        platform::display::connection x;
        if (gray)
            x.set_root_colour(gray_rgb);
        else
            x.restore_root();
        x.sync();
    } catch (const mirn::exception &e) {
        log_of("mac_optimize").fmt_verbose("cannot paint the desktop: %1%", e.description());
    }
}

size_t screen_count()
{
    try {
        platform::display::connection x;
        return x.monitors().size();
    } catch (const mirn::exception &) {
        return 1;
    }
}

} // namespace

background_hold_counter &background_hold_counter::get()
{
    static background_hold_counter *counter = new background_hold_counter;
    return *counter;
}

void set_background_hold(background_hold_counter &counter, bool release)
{
    if (release) {
        if (--counter.count == 0)
            mac_optimize(true);
    } else {
        if (++counter.count == 1)
            mac_optimize(false);
    }
}

background_hold::background_hold() : m_counter(background_hold_counter::get()) {}

background_hold::~background_hold()
{
    if (!m_released) {
        try {
            set_background_hold(m_counter, true);
        } catch (const std::exception &e) {
            log_of("mac_optimize").fmt_verbose("restoring failed: %1%", e.what());
        }
    }
}

void background_hold::want(bool held)
{
    if (m_released != held)
        return;
    m_released = !held;
    set_background_hold(m_counter, m_released);
}

std::string count_file_path()
{
    return mirn::system_path("/tmp/qellight_desktop_optimize_bg_active_") + std::to_string(geteuid());
}

int32_t current_active_bg_count()
{
    struct stat st;
    if (lstat(count_file_path().c_str(), &st) != 0)
        return 0;
    try {
        locked_count_file file;
        return file.read();
    } catch (const mirn::exception &) {
        log_of("current_active_bg_count").fmt_verbose("failed to get active sessions count");
        return 0;
    }
}

std::string desktop_pictures_path() { return mirn::system_path("/Library/Preferences/desktop_pictures"); }

std::vector<std::string> desktop_pictures()
{
    std::vector<std::string> out;
    std::ifstream in(desktop_pictures_path());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void set_desktop_picture(size_t screen, const std::string &path, size_t screens)
{
    std::vector<std::string> list = desktop_pictures();
    list.resize(std::max(list.size(), std::max(screens, screen + 1)));
    list[screen] = path;
    const std::string file = desktop_pictures_path();
    const std::string temp = file + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const std::string &p : list)
            out << p << "\n";
        if (!out)
            throw mirn::exception("cannot write the desktop pictures");
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0)
        throw mirn::exception::system_error("set_desktop_picture", "rename");
    // The root shows the first screen's picture.
    if (screen == 0)
        paint_root(path == gray_picture);
}

void mac_optimize(bool restore)
{
    static std::once_flag storage_once;
    std::call_once(storage_once, [] { xstd::init_storage(); });
    const mirn::fmt_dbg &log = log_of("mac_optimize");

    // The lock spans the decision and the count update, so the processes of
    // one user agree on who removes and who restores.
    std::unique_ptr<locked_count_file> file;
    int32_t n = 0;
    try {
        file = std::make_unique<locked_count_file>();
        n = file->read();
    } catch (const mirn::exception &e) {
        log_of("current_active_bg_count").fmt_verbose("failed to get active sessions count");
        if (!file)
            log_of("modify_active_bg_count").fmt_verbose("failed to write active sessions count: %1%", e.description());
    }
    const size_t screens = screen_count();
    const bool removed = xstd::get_config_string_ex(xstd::user, active_key) == "1";
    log.fmt_verbose("%1% background", restore ? "restoring" : "removing");

    if (restore && n == 1 && removed) {
        std::vector<std::string> saved;
        xstd::get_config_list(xstd::user, backgrounds_key, saved);
        if (saved.empty()) {
            log.fmt_verbose("failed to get backgrounds restore info, bailing early");
            return;
        }
        if (saved.size() != screens) {
            log.fmt_verbose("display count mismatch, have %1% screens with %2% backgrounds", screens, saved.size());
            log.fmt_verbose("will attempt to restore as much as possible, replacing non existing backgrounds with the one "
                            "from the last screen");
        }
        for (size_t i = 0; i < screens; ++i) {
            try {
                set_desktop_picture(i, i < saved.size() ? saved[i] : saved.back(), screens);
            } catch (const mirn::exception &e) {
                log.fmt_verbose("failed to restore background for screen %1%: %2%", i, e.description());
            }
        }
        xstd::set_config_string_ex(xstd::user, active_key, "0", xstd::file);
    } else if (!restore && n == 0 && !removed) {
        std::vector<std::string> current = desktop_pictures();
        std::vector<std::string> saved;
        for (size_t i = 0; i < screens; ++i) {
            saved.push_back(i < current.size() ? current[i] : std::string());
            try {
                set_desktop_picture(i, gray_picture, screens);
            } catch (const mirn::exception &e) {
                log.fmt_verbose("failed to set gray background for screen %1%: %2%", i, e.description());
            }
        }
        xstd::set_config_list(xstd::user, backgrounds_key, saved, xstd::file);
        xstd::set_config_string_ex(xstd::user, active_key, "1", xstd::file);
    }

    if (!file)
        return;
    try {
        file->write(restore ? n - 1 : n + 1);
    } catch (const mirn::exception &e) {
        log_of("modify_active_bg_count").fmt_verbose("failed to write active sessions count: %1%", e.description());
    }
}

} // namespace kvsc::mac
