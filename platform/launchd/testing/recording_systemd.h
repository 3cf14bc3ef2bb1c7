#pragma once
// A recording stand-in for systemd in tests: installs a backend whose
// systemctl and systemd-run calls are recorded (one line per call, the
// words after the program joined by spaces, the program's base name
// first) and answered with exit status 0 unless a failing word is set;
// unit folders (the product's and the administrator's), policy-rc.d and
// systemd's booted marker live under a temporary folder.
// The machine's backend comes back when the object goes.
#include <platform/launchd/systemd.h>

#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace platform::launchd::testing {

class recording_systemd {
public:
    // `dir` must exist; "booted" makes the marker systemd leaves when it
    // runs the machine.
    recording_systemd(const std::string &dir, bool booted = true)
    {
        systemd::backend b = systemd::default_backend();
        b.system_units = dir + "/usr/local/lib/systemd/system";
        b.user_units = dir + "/usr/local/lib/systemd/user";
        b.admin_system_units = dir + "/etc/systemd/system";
        b.admin_user_units = dir + "/etc/systemd/user";
        b.booted_marker = dir + "/run/systemd/system";
        b.policy_rc_d = dir + "/usr/sbin/policy-rc.d";
        // The product's unit folders are not there until a load makes them.
        for (const char *d : {"/etc", "/etc/systemd", "/etc/systemd/system", "/etc/systemd/user", "/run",
                              "/run/systemd", "/usr", "/usr/sbin"})
            ::mkdir((dir + d).c_str(), 0755);
        if (booted)
            ::mkdir(b.booted_marker.c_str(), 0755);
        b.run = [this](const std::vector<std::string> &argv) {
            std::lock_guard l(m_mutex);
            std::string line = argv.at(0).substr(argv[0].rfind('/') + 1);
            for (size_t i = 1; i < argv.size(); ++i)
                line += " " + argv[i];
            m_calls.push_back(line);
            systemd::outcome o;
            o.status = !m_failing.empty() && line.find(m_failing) != std::string::npos ? m_failing_status : 0;
            o.output = m_answer;
            for (const auto &[word, output] : m_answers)
                if (line.find(word) != std::string::npos)
                    o.output = output;
            return o;
        };
        b.sessions = [this] {
            std::lock_guard l(m_mutex);
            return m_sessions;
        };
        m_backend = b;
        systemd::set_backend(b);
    }
    ~recording_systemd() { systemd::reset_backend(); }
    recording_systemd(const recording_systemd &) = delete;
    recording_systemd &operator=(const recording_systemd &) = delete;

    std::vector<std::string> calls()
    {
        std::lock_guard l(m_mutex);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard l(m_mutex);
        m_calls.clear();
    }
    // Calls whose line holds `word` exit with `status`.
    void fail(const std::string &word, int status = 1)
    {
        std::lock_guard l(m_mutex);
        m_failing = word;
        m_failing_status = status;
    }
    void answer(const std::string &output)
    {
        std::lock_guard l(m_mutex);
        m_answer = output;
    }
    // Calls whose line holds `word` print `output` instead (the last word
    // set that matches wins). "is-enabled" answers "enabled" until told.
    void answer(const std::string &word, const std::string &output)
    {
        std::lock_guard l(m_mutex);
        m_answers.emplace_back(word, output);
    }
    void set_sessions(std::vector<systemd::login_record> s)
    {
        std::lock_guard l(m_mutex);
        m_sessions = std::move(s);
    }
    const systemd::backend &backend() const { return m_backend; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<systemd::login_record> m_sessions;
    std::string m_failing, m_answer;
    std::vector<std::pair<std::string, std::string>> m_answers = {{"is-enabled", "enabled\n"}};
    int m_failing_status = 1;
    systemd::backend m_backend;
};

} // namespace platform::launchd::testing
