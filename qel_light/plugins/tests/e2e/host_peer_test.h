#pragma once
// What the plug-in end-to-end tests share: a temporary system root and HOME
// for pavona_host and builtin_peer, and bounded waits on the files the two
// write there (host.jsonl, peer.jsonl, host.log).
#include <desktop_plugin/kvsc/tests/support/child_process.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace plugin_e2e {

using kvsc_test::child;
using kvsc_test::read_file;

// Polls `p` until it holds; false once `ms` have passed without.
template <class Pred>
bool eventually(Pred p, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How often `what` stands in `text`.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class host_peer_test : public ::testing::Test {
protected:
    // A fresh root named after `name`, made the system root and HOME of
    // every program the test starts.
    void make_root(const char *name)
    {
        signal(SIGPIPE, SIG_IGN);
        root = mirn_test::make_temp_dir(name);
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
    }
    // A failed test's root stays, to be looked at.
    void drop_root()
    {
        if (!HasFailure())
            mirn_test::remove_temp_dir(root);
    }
    bool file_has(const char *file, const std::string &text, int ms)
    {
        return eventually([&] { return read_file(root + file).find(text) != std::string::npos; }, ms);
    }
    bool host_has(const std::string &text, int ms = 20000) { return file_has("/host.jsonl", text, ms); }
    bool peer_has(const std::string &text, int ms = 20000) { return file_has("/peer.jsonl", text, ms); }
    bool log_has(const std::string &text, int ms = 20000) { return file_has("/host.log", text, ms); }
    size_t host_count(const std::string &text) { return count_of(read_file(root + "/host.jsonl"), text); }
    size_t peer_count(const std::string &text) { return count_of(read_file(root + "/peer.jsonl"), text); }
    std::string log()
    {
        return "host events:\n" + read_file(root + "/host.jsonl") + "\npeer:\n" + read_file(root + "/peer.jsonl") +
               "\nlog:\n" + read_file(root + "/host.log");
    }

    std::string root;
    std::unique_ptr<child> host, peer;
};

} // namespace plugin_e2e
