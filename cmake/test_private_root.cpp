// Linked into every test program. A test that sets no system root of its own
// would read and write the machine's /etc/tevrin (flag overrides, grid ids),
// and tests running in parallel would then see each other's values. Each
// test process therefore starts with a root of its own holding what every
// machine has (an empty /etc and /tmp, and a home); a test or a runner that
// names one keeps it, and a test that unsets the variable gets the real
// paths as before. The home is the user's store (~/.tevrin) for the code
// under test and for the programs it starts: without it a session's desktop
// plug-in wrote the developer's own store.
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <system_error>
#include <unistd.h>
#include <sys/stat.h>

namespace {

// Plain storage: a string object would be destroyed before the exit
// handler that still needs it runs.
char g_private_root[256];
pid_t g_owner = 0;

void remove_private_root()
{
    // A child made by fork that leaves through exit() runs this too: only
    // the process that made the folder removes it.
    if (!g_private_root[0] || getpid() != g_owner)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_private_root, ignored);
}

__attribute__((constructor(101))) void make_private_root()
{
    if (std::getenv("QEL_SYSTEM_ROOT"))
        return;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "qel-test-root-XXXXXX").string();
    if (error || pattern.size() >= sizeof g_private_root || !mkdtemp(pattern.data()))
        return;
    // Programs a test starts as another user still reach the folder, as
    // they reached the real one.
    chmod(pattern.c_str(), 0755);
    mkdir((pattern + "/etc").c_str(), 0755);
    mkdir((pattern + "/home").c_str(), 0755);
    mkdir((pattern + "/tmp").c_str(), 0777);
    chmod((pattern + "/tmp").c_str(), 01777);
    std::strcpy(g_private_root, pattern.c_str());
    g_owner = getpid();
    setenv("QEL_SYSTEM_ROOT", pattern.c_str(), 1);
    setenv("HOME", (pattern + "/home").c_str(), 1);
    std::atexit(remove_private_root);
}

} // namespace
