#pragma once
// Shared pieces of the network end-to-end tests: stand-in processes that
// print their port, a credentials provider, and test data.
#include "../ssl_test_support.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/httpt_auth_engine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace net_e2e {

// A child that prints "<prefix><port>" first.
class child {
public:
    child(const std::string &program, const std::vector<std::string> &args, const std::string &prefix,
          const std::string &stdin_line = "")
    {
        m_child = std::make_unique<mirn::process>(program, args);
        if (!stdin_line.empty()) {
            const std::string l = stdin_line + "\n";
            EXPECT_EQ(::write(m_child->write_fd(), l.data(), l.size()), ssize_t(l.size()));
        }
        std::string &out = m_out;
        for (;;) {
            const size_t at = out.find(prefix);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port = std::atoi(out.c_str() + at + prefix.size());
                break;
            }
            try {
                if (!m_child->read(&mirn::process::string_reader, &out, 10))
                    break;
            } catch (const mirn::exception &) {
                break;
            }
        }
    }
    ~child()
    {
        m_child->kill(0);
        long long code = 0;
        m_child->wait(10, &code);
    }
    // True once the output holds the text; a child silent for 10 s is
    // killed and the answer is false.
    bool wait_output(const std::string &text)
    {
        try {
            while (m_out.find(text) == std::string::npos)
                if (!m_child->read(&mirn::process::string_reader, &m_out, 10))
                    break;
        } catch (const mirn::exception &) {
        }
        return m_out.find(text) != std::string::npos;
    }
    int port = 0;

private:
    std::unique_ptr<mirn::process> m_child;
    std::string m_out;
};

// The proxy's user alice; asked again (the proxy refused), it gives up.
class provider : public mirn::httpt_auth_engine::i_httpt_password {
public:
    mirn::executor get_executor() override { return mirn::scheduler_pool(); }
    void get_credentials(bool again, const std::string &, std::string &user, std::string &password) override
    {
        if (again)
            throw mirn::exception("no more tries");
        user = "alice";
        password = "pr0xy pass";
    }
};

inline std::string random_bytes(size_t n)
{
    std::mt19937_64 g(23);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(g());
    return s;
}

} // namespace net_e2e
