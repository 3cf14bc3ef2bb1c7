// Stand-in for systemd-logind on a private bus: owns org.freedesktop.login1
// on the bus DBUS_SYSTEM_BUS_ADDRESS names (with --impostor it does not ask
// for the name), prints "ready", then emits one signal of
// org.freedesktop.login1.Manager per line read from standard input:
//   sleep     PrepareForSleep(true)
//   wake      PrepareForSleep(false)
//   shutdown  PrepareForShutdown(true)
// and prints "sent <line>" after each. Ends at the end of its input.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    const bool impostor = argc > 1 && std::strcmp(argv[1], "--impostor") == 0;
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "fake_logind: no bus\n");
        return 1;
    }
    if (!impostor && sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        std::fprintf(stderr, "fake_logind: the name is taken\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const char *member = nullptr;
        int flag = 1;
        if (line == "sleep") {
            member = "PrepareForSleep";
        } else if (line == "wake") {
            member = "PrepareForSleep";
            flag = 0;
        } else if (line == "shutdown") {
            member = "PrepareForShutdown";
        }
        if (!member)
            continue;
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, "b", flag);
        sd_bus_flush(bus);
        std::printf("sent %s\n", line.c_str());
        std::fflush(stdout);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
