// monitor_ctl: sends one command to the session monitor of a user, packed
// as the service packs it, and prints the reply on one line.
//
//   monitor_ctl UID start NAME COMMAND_LINE [KEY=VALUE ...]
//   monitor_ctl UID lock | ping | quit | register | blank
//   monitor_ctl UID kill [NAME ...]
//   monitor_ctl UID raw WORD       (any word, for unknown commands)
//
// Exit status 0 when the monitor took the request (reply printed, maybe
// empty), 1 when it could not be reached, 2 for a wrong command line.
// The monitor must run as UID or root.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: monitor_ctl UID start NAME COMMAND_LINE [KEY=VALUE ...]\n"
                         "       monitor_ctl UID lock|ping|quit|register|blank\n"
                         "       monitor_ctl UID kill [NAME ...]\n"
                         "       monitor_ctl UID raw WORD\n");
    return 2;
}

} // namespace

// The library lives as long as the process; a global keeps it reachable.
mirn::init *g_library = nullptr;

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    char *end = nullptr;
    const long uid = std::strtol(argv[1], &end, 10);
    if (!*argv[1] || *end || uid < 0)
        return usage();
    const std::string word = argv[2];
    std::string request;
    if (word == "start") {
        if (argc < 5)
            return usage();
        std::map<std::string, std::string> options;
        for (int i = 5; i < argc; ++i) {
            const std::string pair = argv[i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos)
                return usage();
            options[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        mirn_packet<std::map<std::string, std::string>>::push(request, options);
        mirn_packet<bool>::push(request, false);
        mirn_packet<std::string>::push(request, std::string(argv[3]));
        mirn_packet<std::string>::push(request, std::string(argv[4]));
        mirn_packet<std::string>::push(request, word);
    } else if (word == "kill") {
        mirn_packet<std::set<std::string>>::push(request, std::set<std::string>(argv + 3, argv + argc));
        mirn_packet<std::string>::push(request, word);
    } else if (word == "raw") {
        if (argc != 4)
            return usage();
        mirn_packet<std::string>::push(request, std::string(argv[3]));
    } else if (word == "lock" || word == "ping" || word == "quit" || word == "register" || word == "blank") {
        if (argc != 3)
            return usage();
        mirn_packet<std::string>::push(request, word);
    } else {
        return usage();
    }
    g_library = new mirn::init(nullptr);
    std::string reply;
    const std::string name = "qel_ondurix_monitor_" + std::to_string(uid);
    if (!mirn::ipc::sendCommandEx(name, request, mirn::ipc::none, &reply, uid)) {
        std::fprintf(stderr, "monitor_ctl: no monitor answered on %s\n", name.c_str());
        return 1;
    }
    std::printf("%s\n", reply.c_str());
    return 0;
}
