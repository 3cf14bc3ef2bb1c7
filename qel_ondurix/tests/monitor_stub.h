#pragma once
// A session monitor inside a test: serves "qel_ondurix_monitor_<uid>",
// records the command words, the start names and options, and answers as
// told.
#include <qel_ondurix/service/jox_monitor_wire.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ondurix_test {

class monitor_stub : public mirn::ipc {
public:
    explicit monitor_stub(long uid) : mirn::ipc(mirn::ipc::throw_on_error, jox_utils::monitor_pipe_name(uid)) {}

    std::string commandReceived(const std::string &request) override
    {
        std::string packet = request, word;
        mirn_packet<std::string>::pop(packet, word);
        std::string name;
        jox_service::monitor_wire::start_request start;
        if (word == "start") {
            start = jox_service::monitor_wire::parse_start(request);
            name = start.name;
        }
        std::lock_guard<std::mutex> l(m);
        words.push_back(word);
        if (word == "start") {
            names.push_back(name);
            starts.push_back(start);
        }
        if (on_command)
            on_command(word);
        return reply;
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> l(m);
        return words;
    }
    size_t count(const std::string &word)
    {
        const auto all = seen();
        return size_t(std::count(all.begin(), all.end(), word));
    }

    std::mutex m;
    std::vector<std::string> words, names;
    std::vector<jox_service::monitor_wire::start_request> starts;
    std::string reply = "ok";
    std::function<void(const std::string &)> on_command;
};

} // namespace ondurix_test
