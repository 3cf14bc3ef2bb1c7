// Fake launchd: runs the jobs that property lists describe under the
// system root (platform::launchd::supervisor) until SIGTERM or SIGINT, and
// takes the commands tools/fake_launchctl hands it.
//
//   fake_launchd [--session UID:NAME]... [--throttle-ms N]
//
// Each --session is a console login: its login record is written (the
// n-th with process id 1000 + n, which bsexec names) and its "gui/UID"
// domain gets every LaunchAgents list and a socket of its own. The log and state files
// are those of supervisor.h; "<root>/fake/launchd.ready" appears once the
// control socket listens.
#include <platform/launchd/sessions.h>
#include <platform/launchd/supervisor.h>

#include <mirn-rpt/core/system_root.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

int main(int argc, char **argv)
{
    platform::launchd::supervisor::options options;
    std::vector<platform::launchd::login_session> sessions;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        platform::launchd::login_session s;
        if (a == "--session" && i + 1 < argc && platform::launchd::parse_login_session(argv[i + 1], s)) {
            s.pid = pid_t(1000 + sessions.size());
            sessions.push_back(s);
            options.sessions.push_back(s.uid);
            options.session_pids[s.pid] = s.uid;
            ++i;
        } else if (a == "--throttle-ms" && i + 1 < argc) {
            options.keep_alive_throttle_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: fake_launchd [--session UID:NAME]... [--throttle-ms N]\n");
            return 2;
        }
    }
    // Signals arrive at the waiting thread only, and children start with
    // none of them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (!mirn::system_root().empty() && !platform::launchd::write_login_records(sessions)) {
        std::fprintf(stderr, "fake_launchd: cannot write %s\n", platform::launchd::login_records_path().c_str());
        return 1;
    }
    platform::launchd::supervisor launchd(options);
    std::string error;
    if (!launchd.open(error)) {
        std::fprintf(stderr, "fake_launchd: %s\n", error.c_str());
        return 1;
    }
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        launchd.stop();
    });
    std::ofstream(mirn::system_path("/fake/launchd.ready")) << "ready\n";
    launchd.run();
    // The waiter still uses the supervisor inside stop(), so it is joined
    // before the supervisor goes; when run() ended on its own the waiter
    // still sits in sigwait and this signal lets it go.
    ::pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
