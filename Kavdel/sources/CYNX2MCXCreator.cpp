#include "CYNX2MCXCreator.h"

#include "CYNX2DeviceSettings.h"
#include "CZQPropertyListX.h"
#include "KavdelFileIO.h"
#include "CZQUserAccountX.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPreferenceBytes = 4u * 1024 * 1024;


// One folder level below `parent`, never through a link.
int openFolder(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

std::optional<std::string> CYNX2MCXCreator::createMCXFlagsXML(int on)
{
    if (on != 0 && on != 1)
        return std::nullopt;
    CZQPropertyListX flags = CZQPropertyListX::dictionary();
    flags.set("has_mcx_settings", CZQPropertyListX::boolean(on == 1));
    return flags.toXML();
}

std::optional<std::string> CYNX2MCXCreator::createMCXSettingsXML(int cdDvd, int other)
{
    CYNX2DeviceSettings::saveSettings(true, cdDvd, other);
    std::string path;
    CYNX2DeviceSettings::getSettingsPath(path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || text.empty())
        return std::nullopt;
    return text;
}

bool CYNX2MCXCreator::deployMCXPlist(const std::string &userName)
{
    CZQUserAccount account;
    if (userName.empty() || !CZQUserAccountX::byName(userName, account) || account.home.empty() ||
        account.home.front() != '/')
        return false;

    std::string source;
    CYNX2DeviceSettings::getMCXPath(source);
    std::string bytes;
    {
        kavdel_io::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || !kavdel_io::readAll(in.get(), bytes, kMaxPreferenceBytes))
            return false;
    }

    // The user owns everything from the home down: walk it by descriptors so
    // that no link the user planted can turn root's write elsewhere.
    kavdel_io::Fd home(::open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (home.get() < 0)
        return false;
    kavdel_io::Fd library(openFolder(home.get(), "Library"));
    if (library.get() < 0)
        return false;
    kavdel_io::Fd preferences(openFolder(library.get(), "Preferences"));
    struct stat st{};
    if (preferences.get() < 0 || ::fstat(preferences.get(), &st) != 0 || st.st_uid != account.uid)
        return false;

    unsigned char random[8] = {};
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
        return false;
    std::string temporary = ".com.apple.MCX.";
    for (unsigned char c : random)
        temporary += "0123456789abcdef"[c >> 4], temporary += "0123456789abcdef"[c & 15];

    kavdel_io::Fd out(::openat(preferences.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return false;
    bool ok = kavdel_io::writeAll(out.get(), bytes) && ::fchown(out.get(), account.uid, account.gid) == 0 &&
              ::fchmod(out.get(), 0600) == 0;
    ok = ok && ::renameat(preferences.get(), temporary.c_str(), preferences.get(), MCX_PREFERENCE_FILE) == 0;
    if (!ok)
        ::unlinkat(preferences.get(), temporary.c_str(), 0);
    return ok;
}
