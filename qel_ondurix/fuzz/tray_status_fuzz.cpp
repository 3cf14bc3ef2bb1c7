// libFuzzer target: the tray's status files, as any user may leave them in
// the runtime status folder: the service's connection summary "tray" and a
// session host's record "qellightfast_1.dat". The first two bytes are the
// summary's length (big-endian), the summary follows, the host's record is
// the rest. A refresh reads both: any bytes give an icon and a tooltip,
// never a crash, and a host that does not answer is never listed.
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/tray/jox_tray_icon.h>

#include <mirn-rpt/core/init.h>

#include "fuzz_temp.h"

#include <QApplication>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_root;

// A file put in place by rename, as the writers do.
void put(const std::string &path, const char *data, size_t size)
{
    {
        std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
        out.write(data, std::streamsize(size));
    }
    std::filesystem::rename(path + ".new", path);
}

// The library, kept for the life of the process (a global the compiler
// keeps, so the leak check sees it held).
mirn::init *volatile g_library = nullptr;

// Made once, its folder watch stopped: the input refreshes it directly.
tray_icon &icon()
{
    static tray_icon *made = [] {
        g_library = new mirn::init(nullptr);
        g_root = qel_fuzz::make_temp_folder("tray-status-fuzz");
        const char *name = g_root.c_str();
        for (const char *d : {"/tmp", "/home/user", "/Library/QelRuntime/status", "/install/Qel Ondurix"})
            std::filesystem::create_directories(g_root + d);
        ::setenv("QEL_SYSTEM_ROOT", name, 1);
        ::setenv("HOME", (g_root + "/home/user").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", name, 1);
        jox_utils::set_path_install(g_root + "/install/Qel Ondurix");
        static int argc = 1;
        static char program[] = "tray-status-fuzz";
        static char *argv[] = {program, nullptr};
        new QApplication(argc, argv); // kept for the life of the process
        auto *t = new tray_icon;
        t->stop_notifier();
        return t;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    tray_icon &tray = icon();
    const char *bytes = reinterpret_cast<const char *>(data) + 2;
    size_t summary = (size_t(data[0]) << 8) | data[1];
    if (summary > size - 2)
        summary = size - 2;
    const std::string status = g_root + "/Library/QelRuntime/status";
    put(status + "/tray", bytes, summary);
    put(status + "/qellightfast_1.dat", bytes + summary, size - 2 - summary);
    tray_icon::reset_state();
    tray.refresh();
    QEL_FUZZ_CHECK(tray_icon::running().empty());
    return 0;
}
