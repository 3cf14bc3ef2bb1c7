#pragma once
// The two download channels of a shared relay connection: "PROGRAMS" streams
// the session program files the service asked for, "ACTIONS" streams action
// packages. Both carry one packet protocol: the server announces a download
// ("start"), sends its bytes ("data") and ends it ("done", "error",
// "cancelled"); the service may cancel a program download and asks for an
// action package by name.
//
// Contract: received() decodes one packet and makes exactly one sink call,
// or none for a command it does not know, on the calling thread and without
// a lock. A packet cut short throws the packet parsing error before any
// call; an exception of the sink passes through. The builders only build;
// the caller sends them on the channel's number.
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <string>

namespace mirn {

// The consumer of both channels (the shared relay connection).
class programsSink {
public:
    virtual ~programsSink() = default;
    virtual void error(std::string id, std::string message) = 0;
    virtual void done(std::string id) = 0;
    // extra and extra_number: two fields newer servers add, only logged.
    virtual void start(std::string id, std::string name, uint64_t size, std::string extra,
                       uint64_t extra_number) = 0;
    virtual void data(std::string id, const netbuf &payload) = 0;
    virtual void cancelled(std::string id) = 0;
};

namespace programs {
    // "PROGRAMS"
    std::string proto();
    // Consumes `packet` (of either channel) and calls the sink once.
    void received(netbuf &packet, programsSink *sink);
    // The "cancel" packet for a program download.
    netbuf cancel(std::string id);
} // namespace programs

namespace actions {
    // "ACTIONS"
    std::string proto();
    // The "download" packet asking for an action package from `offset`.
    netbuf start_download(std::string name, uint64_t offset);
} // namespace actions

} // namespace mirn
