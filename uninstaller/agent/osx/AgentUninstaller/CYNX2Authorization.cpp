/*
 * Keeps a single yes or no about administrator rights and lets a command through only while it is
 * yes. obtain() sets it, execute() checks it before anything else and release() clears it, so
 * callers obtain once, execute as often as needed, then release. A root process starts the command
 * itself; otherwise sudo goes in front.
 */
#include "CYNX2Authorization.h"

#include "CYNX2TrustedFolder.h"
#include "CZQSystemRoot.h"

#include <atomic>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace uninstall {

namespace {

std::atomic<bool> gRefuse{false};

bool refused()
{
    if (gRefuse)
        return true;
    // Counts only when non-empty and a system root is set; with an empty root the variable is
    // ignored.
    const char *knob = std::getenv(CYNX2Authorization::REFUSE_VARIABLE);
    return knob && *knob && !CZQSystemRoot::root().empty();
}

} // namespace

void CYNX2Authorization::setRefusalForTesting(bool refuse) { gRefuse = refuse; }

bool CYNX2Authorization::obtain()
{
    // Cleared first, so a refused second request also ends an earlier grant.
    mGranted = false;
    if (refused())
        return false;
    if (geteuid() == 0)
        return mGranted = true;
    // -v has sudo check the user's credentials without running a command.
    const ChildResult result = runChild({CZQSystemRoot::path(SUDO_TOOL), "-v"});
    return mGranted = result.launched && result.status == 0;
}

ChildResult CYNX2Authorization::execute(const std::vector<std::string> &argv, bool ourProgram, std::string *output)
{
    if (!mGranted || argv.empty())
        return ChildResult();
    int fd = -1;
    if (ourProgram) {
        std::string problem;
        fd = CYNX2TrustedFolder::openTrustedProgram(argv[0], problem);
        if (fd < 0) {
            syslog(LOG_ERR, "[Uninstaller] %s not run: %s", argv[0].c_str(), problem.c_str());
            return ChildResult();
        }
    }
    ChildResult result;
    if (geteuid() == 0) {
        result = runChild(argv, output, fd);
    } else {
        // sudo takes no descriptor; the checked folders are root's, so no one
        // else can put another program at the path in between.
        std::vector<std::string> viaSudo{CZQSystemRoot::path(SUDO_TOOL), "--"};
        // {rm, -f, x} becomes {sudo, --, rm, -f, x}; the -- stops sudo from reading later words as
        // its own options.
        viaSudo.insert(viaSudo.end(), argv.begin(), argv.end());
        result = runChild(viaSudo, output);
    }
    if (fd >= 0)
        close(fd);
    return result;
}

void CYNX2Authorization::release() { mGranted = false; }

} // namespace uninstall
