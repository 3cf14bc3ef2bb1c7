#pragma once
// The stand-in manager server: the far end of the agent daemon's HTTPS POSTs.
//
// Guarantees:
// - Listens with TLS on the given address (127.0.0.1 by default), port 0 picks
//   a free port that port() reports once start() has returned.
// - Answers POSTs to one path (Options::path), with or without its trailing
//   "/"; any other method or path gets 404.
// - Every complete request is recorded (arrival time, request line, headers in
//   their order on the wire, body) before it is answered; requests() and the
//   record directory see it at once. A peer that fails the TLS handshake or
//   sends no complete request is never recorded.
// - The reply to a request of type T (its X-YNX2-REQUEST header) is the first
//   queued entry for T or for "*", consumed once; otherwise the default:
//   SETTINGINFO 200 until the default SETTINGDATA was served, then "NG"; SETTINGDATA 200
//   with the settings document; ASSET, LOG and DELETEID 200; UPDATEINFO,
//   UPDATEDATA, DELIVERYINFO and DELIVERYFILE "NG"; a missing or unknown type 400.
// - Connections are served on a pool of threads; stop() ends waits of the fault
//   knobs at once and returns when no connection is served any more.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace manager_server {

struct Reply
{
    enum class Fault
    {
        None,
        Silence,          // read the request, never answer
        DropAfterHeaders, // send the head with a Content-Length, then close
        CloseBeforeReply, // close without sending anything
    };
    int status = 200;
    std::string response;  // X-YNX2-RESPONSE value; empty leaves the header out
    std::string body;
    bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
    size_t chunkSize = 4096;
    int chunkDelayMs = 0;  // pause before every chunk
    int delayMs = 0;       // pause before the head
    std::string redirect;  // when set: 302 with this Location
    Fault fault = Fault::None;
};

struct ScriptEntry
{
    std::string type; // request type, or "*" for any
    Reply reply;
};

// One line of a script file: "<TYPE|*> key=value ...", keys status, response,
// chunked (0/1), chunk-size, chunk-delay-ms, delay-ms, redirect, body-file,
// fault (silence | drop-after-headers | close-before-reply) and body, which
// takes the rest of the line. Blank lines and lines starting with '#' give
// false with an empty error.
bool parseScriptLine(const std::string &line, ScriptEntry &entry, std::string &error);

struct RecordedRequest
{
    int64_t timeMs = 0; // milliseconds since the epoch
    std::string method;
    std::string uri;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header, name compared without case; "" when absent.
    std::string header(const std::string &name) const;
    std::string type() const { return header("X-YNX2-REQUEST"); }
};

// Reads back the records a server wrote into its record directory, in order.
std::vector<RecordedRequest> readRecordDir(const std::string &dir);

// The full setting.conf the server hands out by default.
std::string defaultSettingsDocument();

class ManagerServer
{
public:
    struct Options
    {
        std::string certFile;
        std::string keyFile;
        std::string host = "127.0.0.1";
        uint16_t port = 0;
        std::string path = "/velmomacserver/";
        std::string recordDir;    // when set, NNNN.head and NNNN.body per request
        std::string settingsBody; // empty: defaultSettingsDocument()
    };

    explicit ManagerServer(Options options);
    ~ManagerServer();
    ManagerServer(const ManagerServer &) = delete;
    ManagerServer &operator=(const ManagerServer &) = delete;

    // False with a reason when the certificate, key or address is unusable.
    bool start(std::string &error);
    void stop();
    uint16_t port() const;

    void enqueue(ScriptEntry entry);
    std::vector<RecordedRequest> requests() const;
    // True once at least `count` requests were recorded, false at the time-out.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace manager_server
