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
//   - unload stops and disables the unit and removes its file; a job that
//     has no unit file is already unloaded, which is no failure.
// The units live in systemd's folders for a package's own units, below
// /etc in its order, so that what the administrator puts in /etc/systemd
// (a mask, a drop-in, a unit of the same name) wins and is never touched; a
// unit an earlier version wrote into /etc/systemd goes. The administrator's
// choice outlives a load, as launchd's override database keeps a job
// disabled: the load that first writes a daemon's unit enables it; a later
// one (a reinstall, an upgrade) starts it again only while it is enabled, a
// masked job is neither enabled nor started, and /usr/sbin/policy-rc.d is
// asked before a daemon is started, as Debian's deb-systemd-invoke asks it
// (101 forbids the start). What a load found and left so is told in
// `notes`.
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
        std::string systemUnitDir = "/usr/local/lib/systemd/system";
        std::string userUnitDir = "/usr/local/lib/systemd/user";
        // The administrator's folders (and those of earlier versions).
        std::string adminSystemUnitDir = "/etc/systemd/system";
        std::string adminUserUnitDir = "/etc/systemd/user";
        std::string systemctl = "/usr/bin/systemctl";
        std::string systemdRun = "/usr/bin/systemd-run";
        std::string policyRcD = "/usr/sbin/policy-rc.d";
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
    static bool load(const std::string &plistPath, const std::string &user, std::string &why,
                     std::vector<std::string> *notes = nullptr);
    static bool unload(const std::string &plistPath, const std::string &user, std::string &why);
    static bool start(const std::string &label, const std::string &user, std::string &why);
    // A LaunchAgent gone for good: stopped in every user's manager and its
    // unit file removed. Nothing to do under a system root.
    static bool unloadForEveryUser(const std::string &plistPath, std::string &why);
    // Runs `argv` (a full path first) as a transient service of its own
    // (<label>.service), outside the calling service, so that it outlives
    // a stop or restart of that service: a program that replaces the
    // service's own files. False with `why` when systemd does not run it.
    static bool runOutsideTheService(const std::string &label, const std::vector<std::string> &argv, std::string &why);
};
