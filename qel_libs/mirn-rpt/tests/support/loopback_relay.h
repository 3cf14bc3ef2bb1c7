#pragma once
// An in-process relay server on 127.0.0.1, for tests and benchmarks of
// whatever reaches a relay (the multiplexer, the service multiplexer, the
// session host) without starting the Python stand-in.
//
// It speaks the relay's side of the protocol: the "MUXV2" request and its
// reply, varint frames, channel-0 "open", and in the internal mode (a
// request with "Connection-Data: 1") the channel-1 TLS server with a
// self-signed certificate that it offers as "key_cs", answering
// "connection-keys" with "connection-keys-cached". Services by name:
//   "ECHO"     echoes each frame;
//   "QELRPC"   length-line packets; requests "<id>\n<payload>" are answered
//              "result <id>\n" + responder(payload) (echo by default), the
//              keep-alive "result 0\n" is echoed; call_client() sends the
//              relay's own requests and records their replies;
//   "QELMSG"   records named messages (payload, packed name, packed 0) and
//              echoes them when echo_messages is set;
//   "PLUGINS"  serves the files given to add_file() as "pkt" pieces of
//              `piece` bytes and "complete"; an unknown name gets "error";
//   "QELL2"    pairs channels in the order they open (first with second,
//              third with fourth, any connections) and carries each one's
//              frames to its partner; frames before the partner opens wait.
// Any other name gets "channel-error". add_service() adds or replaces one.
//
// Threads: one accept thread and one reader thread per connection; service
// handlers run on the reader thread. Writes to one connection are
// serialised by its own mutex; the library's global lock is never held
// across a socket write. The destructor closes every socket and joins every
// thread. Options are read when a connection starts: set them first.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirn_test {

class loopback_relay {
public:
    class connection;

    // One opened service channel of one connection.
    struct channel {
        connection *conn = nullptr;
        int64_t id = 0;
        std::string name;
        bool secure = false;
        // One frame on this channel.
        void send(const std::string &payload) const;
        // "channel-closed" / "channel-error" for this channel.
        void close() const;
        void fail(const std::string &text) const;
    };

    class service {
    public:
        virtual ~service() = default;
        virtual void opened(const channel &) {}
        virtual void data(const channel &ch, const std::string &payload) = 0;
    };
    using service_factory = std::function<std::unique_ptr<service>()>;

    struct message {
        std::string name;
        std::string payload; // the packed values, name and trailer removed
    };

    loopback_relay();
    ~loopback_relay();
    loopback_relay(const loopback_relay &) = delete;
    loopback_relay &operator=(const loopback_relay &) = delete;

    // The listening port; 0 when the relay could not start.
    int port() const { return m_port; }
    void add_service(const std::string &name, service_factory factory);

    // Options.
    int status = 200;                                 // the reply's status
    std::map<std::string, std::string> reply_fields; // more reply header fields
    std::map<std::string, std::string> connection_data; // beside "key_cs" in the internal mode
    // The QELRPC answer to a request payload; nullopt: no reply. Default echo.
    std::function<std::optional<std::string>(const std::string &)> responder;
    bool echo_messages = false;
    size_t piece = 16384;
    void add_file(const std::string &name, std::string bytes);

    // Observations.
    int connections() const;
    std::vector<message> messages() const;
    std::vector<std::string> rpc_replies() const; // payloads of replies to call_client()
    std::vector<std::string> opened_services() const;
    int keepalives() const;
    int rpc_calls() const; // requests the client made
    // Waits until `ready` (which may call the observations) holds.
    bool wait_for(const std::function<bool()> &ready, int ms = 10000) const;

    // Sends on the newest channel of that service (newest connection
    // first); false when there is none. Requests get the ids r1, r2, ...
    bool call_client(const std::string &payload);
    bool send_message(const std::string &name, const std::string &packed_values);
    // Shuts every connection down (the clients see the link break).
    void drop_connections();

    // The self-signed certificate offered in the internal mode (PEM); made
    // once per process.
    static const std::string &certificate();

    // For the services: recorded under the relay's mutex, waking wait_for.
    void record(const std::function<void()> &change);
    // Shared, so that serving a file copies none of it; empty when unknown.
    std::shared_ptr<const std::string> file(const std::string &name) const;
    std::unique_ptr<service> make_service(const std::string &name);
    void record_message(const message &m);
    void record_reply(const std::string &payload);
    void record_keepalive();
    void record_call();
    void record_open(const std::string &name);
    // The partner of a "QELL2" channel once there is one; frames sent
    // before it wait in the relay.
    void pair_l2(const channel &ch);
    void forward_l2(const channel &from, const std::string &payload);

private:
    void accept_loop();

    int m_listen = -1;
    int m_port = 0;
    std::thread m_accept;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    uint64_t m_changes = 0;
    bool m_stopping = false;
    std::vector<std::shared_ptr<connection>> m_connections;
    std::map<std::string, service_factory> m_services;
    std::map<std::string, std::shared_ptr<const std::string>> m_files;
    std::vector<message> m_messages;
    std::vector<std::string> m_rpc_replies;
    std::vector<std::string> m_opened;
    int m_keepalives = 0;
    int m_rpc_calls = 0;
    int m_own_calls = 0;
    struct l2_end {
        channel ch;
        int partner = -1;
        std::vector<std::string> held;
    };
    std::vector<l2_end> m_l2;
};

} // namespace mirn_test
