#pragma once
// The reconnecting transport filter: installed in an automatic transport,
// it takes over every raw connection the transport opens, sends the resume
// request ("RQ / HTTP/1.0" with Key, State and an optional Lb) and, on the
// relay's 200 answer, hands the caller a transport whose packets run through
// a reconnect queue. When the raw connection breaks, the filter waits
// (3000 ms), opens a new one to the server the first answer named, repeats
// the request with the same key and its received count and resends what
// the relay lacks; the user sees broken() only when resuming fails.
//
// Contract:
// - Every stream and wrapper state, the queue and the hand-over of a packet
//   to a raw connection are touched under the library's global lock; the
//   waits for an answer hold no lock. Raw connections call in from their
//   network threads, the reconnect runs on the scheduler pool, attach on the
//   thread that asked the automatic transport for a connection.
// - Events of a raw connection that is not the stream's current one are
//   dropped.
// - One network packet per event (a send, a delivery, a drained queue); all
//   received packets reach the user at once.
// - The user sink hears broken() once, when the stream is over: a refused or
//   late answer, a queue error, a link lost while an answer is awaited, a
//   failed reconnection, or disconnect(). A link that breaks after its 200
//   answer and before the waiting thread looks at it is a break like any
//   other: the stream reconnects. A first connection that fails
//   makes attach throw "connect" and never calls the user sink, so the
//   automatic transport can try its next method with it.
// - Every log line that shows connection options masks the proxy account
//   (shown_connect_options).
#include <mirn-rpt/relay/auto_transport.h>

#include <cstdint>
#include <functional>
#include <string>

namespace mirn {

// A filter tagged name + "RQ" + a process-wide number.
object<AutoTransportFilter> create_reconnect_queue_filter(const std::string &name);

// Test seams of the filter's clock: the pause before a reconnection and the
// length of a second in the answer waits; `answered` (when set) runs on the
// waiting thread after a wait for an answer ends and before its outcome is
// looked at, so a test can break the new link in that gap (set it under the
// library's global lock: waits copy it under that lock).
struct reconnect_queue_timing {
    int64_t reconnect_delay_ms = 3000;
    int64_t ms_per_timeout_second = 1000;
    std::function<void()> answered;
};
reconnect_queue_timing &reconnect_queue_filter_timing();

// The resume request. The Lb line comes from a load-balancer prefix of
// `server`, else from the report's numeric "lb", else it is left out.
std::string reconnect_queue_request(const std::string &key, uint64_t state, const std::string &server,
                                     const string_map &report);

// The options of a reconnection: the filter's options overwritten by the
// connection's report, "connect" pointed at `server` (its port list kept)
// when `server` is not empty, "additional" removed.
string_map reconnect_queue_options(const string_map &options, const string_map &report, const std::string &server);

// Whether a "Server" value of an answer may name the host of the
// reconnections: not empty, no blank, CR, LF or NUL.
bool reconnect_queue_server_usable(const std::string &server);

} // namespace mirn
