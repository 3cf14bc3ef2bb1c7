#pragma once
// Shared helpers of the session-layer tests: a log capture, a recording
// change sink, a temporary folder that is removed at the end, and the small
// conversions many of the tests make.
#include <qel_light/common/state_notify_ifc.h>
#include <qel_light/session/configuration.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/xapi.h>
#include <support/json_helpers.h>
#include <support/log_capture.h>
#include <support/test_helpers.h>
#include <support/temp_dir.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel_light_test {

using mirn_test::log_capture;

// Records every changed path; `hook` runs inside the call when set. Lives on
// the stack of the test: its count must be back to 0 when it goes.
class recording_sink : public plugin_abi::state_notify_ifc {
public:
    int32_t AddRef() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    void changed(xapi_in<std::string> path) override
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_paths.push_back(path.str());
        }
        if (hook)
            hook();
    }

    int32_t count() const { return m_count; }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        out.swap(m_paths);
        return out;
    }

    std::function<void()> hook;

private:
    std::atomic<int32_t> m_count{0};
    std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

class temp_folder {
public:
    explicit temp_folder(const std::string &prefix) : path(mirn_test::make_temp_dir(prefix)) {}
    ~temp_folder() { mirn_test::remove_temp_dir(path); }
    const std::string path;
};

// The element that the JSON text parses to.
inline qeljson::element json(const std::string &text)
{
    return mirn_test::parse(text);
}

// The string as the plug-in interfaces take it in; it points into s.
inline xapi_in<std::string> v(const std::string &s)
{
    return xapi_in<std::string>::from(&s);
}

// The string as one packed value.
inline std::string packet_string(const std::string &s)
{
    std::string out;
    mirn_packet<std::string>::push(out, s);
    return out;
}

// The permission bits of what is at the path (a link's own); 0 when nothing is.
inline mode_t mode_of(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What the "callbacks" configuration holds under the key.
inline std::string published(const std::string &key)
{
    return qel_light::configuration_simple("callbacks")->get(key);
}

} // namespace qel_light_test
