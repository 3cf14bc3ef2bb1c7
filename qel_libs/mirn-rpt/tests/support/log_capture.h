#pragma once
// A capture of the error log for tests: the lines written while it lives
// (one capture at a time per process), with a bounded wait for a line.
#include <mirn-rpt/core/errlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace mirn_test {

// Collects the log lines written while it lives (one at a time per process).
class log_capture {
public:
    log_capture()
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().clear();
        mirn::errlog::set_vlevel(1);
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            {
                std::lock_guard<std::mutex> g(mutex());
                lines().emplace_back(line, n);
            }
            changed().notify_all();
            return 0;
        });
    }
    ~log_capture()
    {
        mirn::errlog::set_log_filter(nullptr);
        mirn::errlog::set_vlevel(0);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(mutex());
        return lines();
    }
    bool has(const std::string &text)
    {
        for (const std::string &line : taken())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Waits at most `ms` for a line holding `text`.
    bool wait(const std::string &text, int ms)
    {
        std::unique_lock<std::mutex> l(mutex());
        return changed().wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (const std::string &line : lines())
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::string all()
    {
        std::string out;
        for (const std::string &line : taken())
            out += line + "\n";
        return out;
    }

private:
    // Never destroyed: pool threads of a test may still log while the
    // process exits.
    static std::mutex &mutex()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> *l = new std::vector<std::string>;
        return *l;
    }
    static std::condition_variable &changed()
    {
        static std::condition_variable *c = new std::condition_variable;
        return *c;
    }
};

} // namespace mirn_test
