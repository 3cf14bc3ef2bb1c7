#pragma once
// launchctl for the agent's launchd jobs (the daemon's LaunchDaemon and the
// user-side logger's LaunchAgent).
//
// Under a system root the tool at <root>/bin/launchctl runs, as on a Mac (a
// user's domain through <root>/usr/bin/sudo -u USER). Without one, the job is
// backed by systemd and its property list, which stays where it was written,
// defines the unit:
//   - a LaunchDaemon becomes the system service <Label>.service, enabled
//     (started at every boot) and started, or restarted when it ran; KeepAlive true or OnDemand false
//     restart it whenever it ends;
//   - a LaunchAgent loaded for a user becomes the unit <Label>.service of the
//     user's own service manager (one unit file for every user), started with
//     the display of that user's graphical login session;
//   - unload stops and disables the unit and removes its file.
// Every call returns false with `why` set when it could not be done: with no
// systemd running (or no systemctl) it fails and says so. Calls block until
// the tool answers, at most `kToolTimeoutMs` each.
#include <string>
#include <vector>

class CZQLaunchctlX
{
public:
    static constexpr int kToolTimeoutMs = 30000;

    // A job as its property list defines it.
    struct Job
    {
        std::string label;
        std::vector<std::string> program; // ProgramArguments, else Program
        bool keepAlive = false;           // KeepAlive true or OnDemand false
        bool runAtLoad = false;
    };

    // Where systemd is found; the defaults are the machine's own. A test
    // points them at folders and a stand-in systemctl of its own.
    struct Systemd
    {
        std::string runDir = "/run/systemd/system"; // exists while systemd is init
        std::string systemUnitDir = "/etc/systemd/system";
        std::string userUnitDir = "/etc/systemd/user";
        std::string systemctl = "/usr/bin/systemctl";
    };
    static void setSystemd(const Systemd &systemd);
    static Systemd systemd();

    // Reads the job of a property list: a Label of [A-Za-z0-9_.-] and a
    // program with an absolute path are required.
    static bool readJob(const std::string &plistPath, Job &job, std::string &why);
    // The systemd unit of a job; `userAgent` picks the user manager's form.
    static std::string unitText(const Job &job, bool userAgent);

    // `user` empty: the system domain (a LaunchDaemon); else that user's.
    // Under a system root load and start run launchctl as the caller (root
    // loads a user's agent that way); unload for a user runs it as the user
    // through sudo -u.
    static bool load(const std::string &plistPath, const std::string &user, std::string &why);
    static bool unload(const std::string &plistPath, const std::string &user, std::string &why);
    static bool start(const std::string &label, const std::string &user, std::string &why);
    // A LaunchAgent gone for good: stopped in every user's manager and its
    // unit file removed. Nothing to do under a system root.
    static bool unloadForEveryUser(const std::string &plistPath, std::string &why);
};
