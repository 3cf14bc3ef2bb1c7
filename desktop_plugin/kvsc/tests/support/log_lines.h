#pragma once
// Every line logged while a log_lines lives (through the base library's log
// filter, so the lines still reach the log), and the words of a line, for
// tests that check what a log line gives away.
#include <mirn-rpt/core/errlog.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvsc_test {

class log_lines {
public:
    log_lines()
    {
        {
            std::lock_guard<std::mutex> l(mutex());
            store().clear();
        }
        mirn::errlog::set_log_filter(capture);
    }
    ~log_lines() { mirn::errlog::set_log_filter(nullptr); }
    log_lines(const log_lines &) = delete;
    log_lines &operator=(const log_lines &) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> l(mutex());
        return store();
    }

private:
    static int capture(const char *line, size_t n)
    {
        std::lock_guard<std::mutex> l(mutex());
        store().emplace_back(line, n);
        return 1;
    }
    // Never destroyed: a thread may still log while the program exits.
    static std::mutex &mutex()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &store()
    {
        static std::vector<std::string> *v = new std::vector<std::string>;
        return *v;
    }
};

// The runs of ASCII letters and digits in a line.
inline std::set<std::string> words_of(const std::string &line)
{
    std::set<std::string> words;
    std::string word;
    for (char ch : line + " ") {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            word += ch;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

} // namespace kvsc_test
