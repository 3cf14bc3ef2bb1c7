#include "CYNX2UpdaterMan.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2CodeSignature.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2Settings.h"
#include "CYNX2TrustedFolder.h"
#include "YNX2AutoUpdateUnzip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *bytes, int64_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= n;
    }
    return true;
}

// Written to a fresh temporary name with its final mode, then renamed over
// `path`: no link is followed and no reader sees half a file.
bool writeFileReplacing(const std::string &path, const char *bytes, int64_t length, mode_t mode)
{
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes, length) && ::fchmod(fd, mode) == 0;
    if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool readWhole(const std::string &path, std::string &content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

bool trusted(const std::string &dir)
{
    std::string problem;
    if (CYNX2TrustedFolder::check(dir, problem))
        return true;
    CYNX2AgentLog::error("[Updater] The folder " + dir + " is refused: " + problem + ".");
    return false;
}

bool signedByUs(const std::string &path)
{
    std::string problem;
    if (CYNX2CodeSignature::verify(path, problem))
        return true;
    ::unlink(path.c_str());
    CYNX2AgentLog::error("[Updater] " + path + " failed its signature check (" + problem + "); deleted.");
    return false;
}

} // namespace

void CYNX2UpdaterMan::saveNewData(const char *bytes, int64_t length)
{
    try {
        const std::string updateDir = CYNX2Settings::getUpdaterDir();
        const std::string pluginDir = CYNX2Settings::getPluginDir();
        if (trusted(updateDir)) {
            const std::string zip = updateDir + UPDATER_DATA_FILE_NAME;
            if (writeFileReplacing(zip, bytes, length, 0600))
                YNX2AutoUpdateUnzip::doDecompress(zip);

            std::string dataDir = updateDir + UPDATER_DATA_DIR_NAME;
            if (dataDir.back() != '/')
                dataDir += "/";
            const std::string unpacked = dataDir + UPDATER_PLUGIN_FILE_NAME;
            std::string program;
            struct stat st{};
            if (::lstat(unpacked.c_str(), &st) == 0 && signedByUs(unpacked) && readWhole(unpacked, program) &&
                trusted(pluginDir))
                writeFileReplacing(pluginDir + UPDATER_PLUGIN_FILE_NAME, program.data(),
                                   static_cast<int64_t>(program.size()), 0755);
        }
        CYNX2AgentLog::information("[Updater] Save updater data.");
    } catch (...) {
        CYNX2AgentLog::error("[Updater] Can NOT save updater data.");
    }
}

void CYNX2UpdaterMan::launchUpdater()
{
    const std::string pluginDir = CYNX2Settings::getPluginDir();
    CYNX2AgentLog::information("[Updater] " + pluginDir);
    CYNX2AgentLog::information(std::string("[Updater] ") + UPDATER_PLUGIN_FILE_NAME);
    const std::string path = pluginDir + UPDATER_PLUGIN_FILE_NAME;
    if (!trusted(pluginDir) || !signedByUs(path))
        return;
    // The updater replaces the daemon and restarts it.
    std::string why;
    if (!CYNX2ChildProcessX::launchOnItsOwn(pluginDir, UPDATER_PLUGIN_FILE_NAME,
                                            std::string(CYNX2DeviceSettings::LAUNCHD_PREFIX) + ".VelmoMac.Updater", why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::fflush(stderr);
    }
}

void CYNX2UpdaterMan::setTrigger() {}
