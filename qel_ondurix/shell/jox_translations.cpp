#include "jox_translations.h"

#include "jox_utils.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/tr_engine_packet.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

namespace qel_jox {

namespace {

const char *const k_auto_upgrade = "Qel Ondurix\\tr_auto_upgrade";
const char *const k_read_now = "qelondurix::read_trans";
const int64_t k_round_seconds = 604800;

std::string g_installed_sequence;
bool g_auto_check = false;

const mirn::fmt_dbg &tr_log()
{
    static const mirn::fmt_dbg l("translations");
    return l;
}

int64_t unix_now() { return int64_t(std::time(nullptr)); }

std::string installed_path() { return jox_utils::get_path_install("translations/translations"); }

std::string downloaded_path() { return jox_utils::get_path_install("qel_jox_tr.dat"); }

bool decodes(const std::string &data, mirn::tr_engine &engine)
{
    try {
        std::string bytes = data;
        mirn_packet<mirn::tr_engine>::pop(bytes, engine);
        return true;
    } catch (const mirn::exception &) {
        return false;
    }
}

// Data counts only with a sequence and a first table.
bool usable(const mirn::tr_engine &engine)
{
    return !engine.sequence.empty() && !engine.tables.empty() && !engine.tables.begin()->second.empty();
}

// Writes `data` as the whole file at `path` through a fresh temporary file
// beside it (never a link), renamed into place, so no reader ever finds a
// partial file and a failure leaves the old one. Throws mirn::exception.
void write_replacing(const std::string &path, const std::string &data)
{
    const std::string temp = mirn::dirname(path) + "/." + mirn::basename(path) + "." + std::to_string(::getpid());
    ::unlink(temp.c_str()); // left by an earlier process of this id
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw mirn::exception::system_error("translations", "open", temp);
    size_t done = 0;
    bool good = true;
    while (good && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        good = n > 0;
        if (good)
            done += size_t(n);
    }
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(temp.c_str(), path.c_str()) != 0) {
        mirn::exception e = mirn::exception::system_error("translations", good ? "rename" : "write", path);
        ::unlink(temp.c_str());
        throw e;
    }
}

std::string sequence_of(bool downloaded)
{
    mirn::tr_engine engine;
    translations_get(engine, downloaded);
    return engine.sequence;
}

} // namespace

int64_t (*g_translations_now)() = &unix_now;

void translations_get(mirn::tr_engine &engine, bool downloaded)
{
    const std::string path = downloaded ? downloaded_path() : installed_path();
    try {
        mirn::netbuf data;
        mirn::get_file(data, path);
        mirn::tr_engine read;
        mirn_packet<mirn::tr_engine>::pop(data, read);
        engine = std::move(read);
    } catch (const mirn::exception &e) {
        engine = mirn::tr_engine();
        tr_log().fmt_verbose("failed to get translations");
        tr_log().fmt_verbose("%1%: %2%", path, e.description());
    }
}

std::string translations_seq()
{
    if (g_installed_sequence.empty())
        g_installed_sequence = sequence_of(false);
    return g_installed_sequence;
}

bool translations_set(const std::string &data)
{
    tr_log().fmt_verbose("checking new data");
    mirn::tr_engine engine;
    if (!decodes(data, engine) || !usable(engine))
        return false;
    if (!(translations_seq() < engine.sequence))
        return true;
    tr_log().fmt_verbose("saving");
    try {
        mirn::create_directory(jox_utils::get_path_install("translations"));
    } catch (const mirn::exception &) {
        // Usually there already; a real problem shows in the write.
    }
    try {
        write_replacing(installed_path(), data);
    } catch (const mirn::exception &e) {
        tr_log().fmt_verbose("cannot save translations: %1%", e.description());
        return false;
    }
    g_installed_sequence = engine.sequence;
    return true;
}

bool translations_auto_defined() { return !xstd::get_config_string_ex(xstd::system, k_auto_upgrade).empty(); }

bool translations_auto_check()
{
    bool due = !xstd::get_config_string_ex(xstd::system, k_read_now).empty();
    if (!due) {
        const std::string last_text = xstd::get_config_string_ex(xstd::system, k_auto_upgrade);
        if (!last_text.empty()) {
            int64_t last = 0;
            const auto [end, ec] = std::from_chars(last_text.data(), last_text.data() + last_text.size(), last);
            if (ec != std::errc() || end != last_text.data() + last_text.size())
                last = 0; // unreadable: as long ago as can be
            const int64_t now = g_translations_now();
            // Set back or forward, the clock makes the round due once it is
            // a week off: the difference counts either way.
            const uint64_t apart = now >= last ? uint64_t(now) - uint64_t(last) : uint64_t(last) - uint64_t(now);
            due = apart > uint64_t(k_round_seconds);
        }
    }
    g_auto_check = due;
    return due;
}

void translations_auto_init()
{
    try {
        xstd::set_config_string_ex(xstd::system, k_auto_upgrade, std::to_string(g_translations_now()), xstd::file);
    } catch (const mirn::exception &e) {
        tr_log().fmt_verbose("cannot store the upgrade time: %1%", e.description());
    }
}

void translations_auto_end()
{
    if (!g_auto_check)
        return;
    g_auto_check = false;
    try {
        xstd::set_config_string_ex(xstd::system, k_read_now, std::string(), xstd::file);
    } catch (const mirn::exception &e) {
        tr_log().fmt_verbose("cannot clear the translation request: %1%", e.description());
    }
    if (translations_auto_defined())
        translations_auto_init();
}

void translations_reset()
{
    g_installed_sequence.clear();
    g_auto_check = false;
}

void translations_upgrade::init()
{
    installed = sequence_of(false);
    current = installed;
    downloaded = sequence_of(true);
    pending.clear();
    if (current < downloaded)
        current = pending = downloaded;
}

void translations_upgrade::save(const std::string &data)
{
    mirn::tr_engine engine;
    if (!decodes(data, engine))
        return;
    tr_log().fmt_verbose("checking new translation data");
    if (!usable(engine) || !(current < engine.sequence) || !(pending < engine.sequence))
        return;
    try {
        write_replacing(downloaded_path(), data);
    } catch (const mirn::exception &e) {
        tr_log().fmt_verbose("cannot save translation data: %1%", e.description());
        return;
    }
    current = pending = engine.sequence;
    tr_log().fmt_verbose("saved");
}

std::string translations_upgrade::path() const
{
    if (pending.empty())
        return std::string();
    return mirn::expand_filename(downloaded_path());
}

} // namespace qel_jox
