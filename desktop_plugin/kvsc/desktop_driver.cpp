#include "desktop_driver.h"

#include "protocol_log.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/unicode.h>

#include <mutex>

namespace kvsc {
namespace {

const mirn::fmt_dbg &driver_log()
{
    static const mirn::fmt_dbg log("desktop_driver");
    return log;
}

std::mutex g_factory_mutex;
monitor_list_factory g_monitors;
clipboard_driver_factory g_clipboard;

} // namespace

void desktop_driver::open()
{
    if (!opened) {
        if (settings.select_window != 0) {
            lock_monitor = lock_region = true;
            settings.select_monitor = -1;
            settings.select_region = 0;
            selection.reset();
        } else if (settings.select_region != 0) {
            lock_window = lock_monitor = true;
            settings.select_monitor = -1;
            settings.select_window = 0;
            selection.reset();
        } else if (settings.select_monitor >= 0) {
            lock_monitor = lock_window = lock_region = true;
            settings.select_window = 0;
            settings.select_region = 0;
        }
    }
    opened = true;
    reopen_pending = false;
    std::string device;
    if (settings.select_monitor >= 0) {
        if (settings.select_window != 0 || settings.select_region != 0) {
            driver_log().fmt_verbose("cannot select monitor when application/region is selected");
            throw mirn::exception("application/region already selected");
        }
        const std::vector<monitor_info> monitors = get_monitors();
        if (size_t(settings.select_monitor) < monitors.size()) {
            device = monitors[size_t(settings.select_monitor)].name;
        } else {
            driver_log().fmt_verbose("monitor is invalid: %1%", settings.select_monitor);
            throw mirn::exception("invalid monitor specified");
        }
    }
    driver_log().fmt_verbose("opening device: %1%", device);
    open_device(device);
}

void desktop_driver::apply_settings(const encoder_settings &next)
{
    encoder_settings kept = next;
    if (lock_monitor && kept.select_monitor != settings.select_monitor) {
        driver_log().fmt_verbose("prevent monitor switch");
        kept.select_monitor = settings.select_monitor;
    }
    if (lock_window && kept.select_window != settings.select_window) {
        driver_log().fmt_verbose("prevent window switch");
        kept.select_window = settings.select_window;
    }
    if (lock_region && kept.select_region != settings.select_region) {
        driver_log().fmt_verbose("prevent region switch");
        kept.select_region = settings.select_region;
    }
    reopen_pending = kept.select_monitor != settings.select_monitor ||
                     kept.select_region != settings.select_region || kept.select_window != settings.select_window;
    settings = kept;
}

frame_ref desktop_driver::grab(int32_t timeout_ms, const Rect &area)
{
    if (reopen_pending)
        open();
    return grab_frame(timeout_ms, area);
}

std::vector<monitor_info> desktop_driver::get_monitors() { return kvsc::get_monitors(); }

void set_monitor_list_factory(monitor_list_factory factory)
{
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_monitors = std::move(factory);
}

void set_clipboard_driver_factory(clipboard_driver_factory factory)
{
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_clipboard = std::move(factory);
}

std::vector<monitor_info> get_monitors()
{
    monitor_list_factory f;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        f = g_monitors;
    }
    return f ? f() : std::vector<monitor_info>{};
}

mirn::refc_obj<clipboard_driver> create_clipboard_driver()
{
    clipboard_driver_factory f;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        f = g_clipboard;
    }
    if (!f)
        return {};
    try {
        return f();
    } catch (...) {
        return {};
    }
}

std::string narrow_latin1(const std::string &utf8)
{
    std::wstring wide;
    xstd::llvm_convert_utf8_to_w(utf8, wide);
    std::string out;
    out.reserve(wide.size());
    for (wchar_t c : wide)
        out.push_back(char(uint32_t(c) & 0xFF));
    return out;
}

std::string latin1_to_utf8(const std::string &latin1)
{
    std::string out;
    out.reserve(latin1.size() * 2);
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string prepare_outgoing_clipboard(const std::string &utf8, bool unicode, bool zip)
{
    std::string text = unicode ? utf8 : narrow_latin1(utf8);
    if (!zip)
        return text;
    mirn::zlib_compress deflater(false);
    mirn::netbuf out;
    deflater.push(out, text.data(), text.size());
    deflater.finish(out);
    return out.to_string();
}

bool convert_incoming_clipboard(const std::string &wire, bool unicode, bool zipped, std::string &utf8)
{
    static const mirn::fmt_dbg log("clipboard_driver");
    std::string text;
    if (zipped) {
        mirn::zlib_decompress inflater(false, max_clipboard_text);
        mirn::netbuf out;
        try {
            inflater.push(out, wire.data(), wire.size());
        } catch (const mirn::exception &) {
            log.fmt_verbose("clipboard text refused: inflates past %1% bytes", max_clipboard_text);
            return false;
        }
        // A truncated stream returns quietly: only a complete one counts.
        if (!inflater.ended() || uint64_t(out.size()) > max_clipboard_text) {
            log.fmt_verbose("clipboard text refused: incomplete or too long compressed text");
            return false;
        }
        text = out.to_string();
    } else {
        text = wire;
    }
    if (!unicode) {
        // The length only: clipboard contents never reach the log.
        if (protocol_log_on(log_bit::clipboard))
            log.fmt_verbose("converting from latin1:%1%", text.size());
        text = latin1_to_utf8(text);
    }
    utf8.swap(text);
    return true;
}

void clear_local_clipboard()
{
    mirn::refc_obj<clipboard_driver> driver = create_clipboard_driver();
    if (driver) {
        try {
            driver->set_text("");
        } catch (...) {
        }
    }
}

} // namespace kvsc
