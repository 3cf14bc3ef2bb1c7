#include "programs.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

namespace mirn {

namespace {

template <class T>
T pop(netbuf &p)
{
    T v{};
    mirn_packet<T>::pop(p, v);
    return v;
}

} // namespace

std::string programs::proto() { return "PROGRAMS"; }
std::string actions::proto() { return "ACTIONS"; }

void programs::received(netbuf &packet, programsSink *sink)
{
    const std::string command = pop<std::string>(packet);
    std::string id = pop<std::string>(packet);
    if (command == "error") {
        std::string message = pop<std::string>(packet);
        sink->error(std::move(id), std::move(message));
    } else if (command == "done") {
        sink->done(std::move(id));
    } else if (command == "start") {
        std::string name = pop<std::string>(packet);
        const uint64_t size = pop<unsigned long long>(packet);
        // Older servers end the packet here; a field that cannot be read is
        // left at its default and the rest is not tried.
        std::string extra;
        uint64_t extra_number = 0;
        try {
            extra = pop<std::string>(packet);
            extra_number = pop<unsigned long long>(packet);
        } catch (const exception &) {
        }
        sink->start(std::move(id), std::move(name), size, std::move(extra), extra_number);
    } else if (command == "cancelled") {
        sink->cancelled(std::move(id));
    } else if (command == "data") {
        netbuf payload = pop<netbuf>(packet);
        sink->data(std::move(id), payload);
    }
}

netbuf programs::cancel(std::string id)
{
    netbuf p;
    mirn_packet<std::string>::push(p, id);
    mirn_packet<std::string>::push(p, std::string("cancel"));
    return p;
}

netbuf actions::start_download(std::string name, uint64_t offset)
{
    netbuf p;
    mirn_packet<unsigned long long>::push(p, offset);
    mirn_packet<std::string>::push(p, name);
    mirn_packet<std::string>::push(p, std::string("download"));
    return p;
}

} // namespace mirn
