#pragma once
// The relay client's ends of the services: the RPC sink that answers the
// relay's requests and the message sink that prints what arrives (downloads
// go through mirn::SRDownloadWriter). Every sink prints one line per event
// through the given printer (which must be safe to call from any thread)
// and can be waited on.
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_msg.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace relay_client {

using printer = std::function<void(const std::string &line)>;

// Waits on its own events; the base of the sinks below.
class waitable {
public:
    // Until `ready` holds or the time is up; `ready` may call the sink.
    bool wait_for(const std::function<bool()> &ready, int ms);

protected:
    // With m_mutex held, after every change.
    void changed();
    uint64_t m_changes = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class rpc_sink : public mirn::rpcWrapperSink, public waitable {
public:
    rpc_sink(printer print, std::string answer);
    void func(const mirn::netbuf &request, mirn::object<reply> answer) override;
    void rpc_broken() override;
    void rpc_keepalive() override;
    bool broken();

private:
    printer m_print;
    std::string m_answer;
    bool m_broken = false;
};

class msg_sink : public mirn::rptMsgSink, public waitable {
public:
    explicit msg_sink(printer print);
    void stopped() override;
    void message(mirn::object<mirn::rptMsg> endpoint, std::string name, mirn::netbuf &payload) override;
    int received();

private:
    printer m_print;
    int m_received = 0;
};

} // namespace relay_client
