#pragma once
// Stand-ins for the restart helper's tests: a file system that serves the
// installed package from memory (the real one elsewhere), a clock that
// moves only when the test says so, and a program runner whose runs the
// test completes.
#include <daemon/installation.h>
#include <daemon/os_fs.h>
#include <daemon/os_sys.h>
#include <daemon/service_clock.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/files.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace helper_test {

constexpr auto limit = std::chrono::seconds(20);

// "message (line:N)".
inline bool is_helper_error(const std::string &description, const std::string &message)
{
    static const std::regex suffix(R"( \(line:[0-9]+\)$)");
    std::smatch m;
    return std::regex_search(description, m, suffix) && description.substr(0, size_t(m.position(0))) == message;
}

template <class F>
std::string error_of(F &&f)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "(no exception)";
}

// The installed package, from memory; everything else on disk.
class package_fs : public daemon_impl::os_fs_impl {
public:
    package_fs() { daemon_impl::set_fs(this); }
    ~package_fs() override { daemon_impl::set_fs(nullptr); }

    static std::string dir() { return daemon_service::installation::get().package_dir("local"); }
    static std::string path() { return dir() + "/kvsc_daemon.json"; }

    mirn::netbuf file_get(const std::string &p, size_t limit_bytes) override
    {
        std::lock_guard l(m);
        if (p == path()) {
            if (!package || package->size() > limit_bytes)
                throw mirn::exception::function("file_get");
            return mirn::netbuf::from_string(*package);
        }
        return os_fs_impl::file_get(p, limit_bytes);
    }
    bool trusted(const std::string &p) override
    {
        std::lock_guard l(m);
        if (p == path() || p == dir())
            return package_trusted;
        if (untrusted.count(p))
            return false;
        if (programs.count(p))
            return true;
        return os_fs_impl::trusted(p);
    }
    bool file_exists(const std::string &p) override
    {
        std::lock_guard l(m);
        if (p == path())
            return package.has_value();
        if (programs.count(p))
            return true;
        return os_fs_impl::file_exists(p);
    }
    bool is_file(const std::string &p) override
    {
        {
            std::lock_guard l(m);
            if (programs.count(p))
                return true;
        }
        return os_fs_impl::is_file(p);
    }
    // A program of the package directory that exists and is trusted.
    void add_program(const std::string &name)
    {
        std::lock_guard l(m);
        programs.insert(dir() + "/" + name);
    }

    std::mutex m;
    std::optional<std::string> package;
    bool package_trusted = true;
    std::set<std::string> untrusted;
    std::set<std::string> programs;
};

// Time that moves only in advance(); due work is posted to its executor in
// due order (ties in scheduling order).
class manual_clock : public daemon_impl::service_clock {
public:
    int64_t now_ms() override
    {
        std::lock_guard l(m);
        return now;
    }
    int64_t schedule(int64_t delay_ms, const mirn::executor &on, std::function<void()> fn) override
    {
        std::lock_guard l(m);
        const int64_t id = ++last_id;
        tasks.push_back({now + std::max<int64_t>(delay_ms, 0), id, on, std::move(fn)});
        changed.notify_all();
        return id;
    }
    void cancel(int64_t id) override
    {
        std::lock_guard l(m);
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [id](const task &t) { return t.id == id; }),
                    tasks.end());
    }
    void advance(int64_t ms)
    {
        std::vector<task> due;
        {
            std::lock_guard l(m);
            now += ms;
            std::stable_sort(tasks.begin(), tasks.end(), [](const task &a, const task &b) { return a.at < b.at; });
            auto end = std::find_if(tasks.begin(), tasks.end(), [this](const task &t) { return t.at > now; });
            due.assign(tasks.begin(), end);
            tasks.erase(tasks.begin(), end);
        }
        for (task &t : due)
            t.on.post(std::move(t.fn));
    }
    // Delays of the pending work, from now, in due order.
    std::vector<int64_t> pending()
    {
        std::lock_guard l(m);
        std::vector<int64_t> out;
        for (const task &t : tasks)
            out.push_back(t.at - now);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Waits until `n` items are pending.
    bool wait_pending(size_t n)
    {
        std::unique_lock l(m);
        return changed.wait_for(l, limit, [&] { return tasks.size() >= n; });
    }

private:
    struct task {
        int64_t at;
        int64_t id;
        mirn::executor on;
        std::function<void()> fn;
    };
    std::mutex m;
    std::condition_variable changed;
    int64_t now = 1000000;
    int64_t last_id = 0;
    std::vector<task> tasks;
};

// Records every run; the test ends each with finish() or fail().
class recording_sys : public daemon_impl::os_sys {
public:
    struct run_call {
        std::string key, program;
        daemon_impl::string_map options;
        std::vector<std::string> args;
        mirn::fut<int> done;
    };
    recording_sys() { daemon_impl::set_sys(this); }
    ~recording_sys() override { daemon_impl::set_sys(nullptr); }

    mirn::fut<int> run(const std::string &key, const daemon_impl::string_map &options, const std::string &program,
                       const std::vector<std::string> &args) override
    {
        std::lock_guard l(m);
        runs.push_back({key, program, options, args, mirn::fut<int>()});
        if (exit_at_once)
            runs.back().done.set(*exit_at_once);
        changed.notify_all();
        return runs.back().done;
    }
    mirn::fut<int> monitor(const daemon_client::peer_info &peer, const daemon_impl::string_map &options) override
    {
        std::lock_guard l(m);
        monitored.push_back({std::to_string(peer.pid), "", options, {}, mirn::fut<int>()});
        changed.notify_all();
        return monitored.back().done;
    }
    bool wait_runs(size_t n)
    {
        std::unique_lock l(m);
        return changed.wait_for(l, limit, [&] { return runs.size() >= n; });
    }
    run_call run_at(size_t i)
    {
        std::lock_guard l(m);
        return runs.at(i);
    }
    size_t run_count()
    {
        std::lock_guard l(m);
        return runs.size();
    }

    std::mutex m;
    std::condition_variable changed;
    std::vector<run_call> runs;
    std::vector<run_call> monitored;
    std::optional<int> exit_at_once;
};

} // namespace helper_test
