#pragma once
// One HTTPS POST to the manager server and its result code.
//
// Contract:
// - run() performs the whole exchange synchronously on the caller's thread and
//   returns 0 (status 200, not refused; the reply body is in getReply()),
//   106 (status 200 with X-YNX2-RESPONSE "NG"), the HTTP status when it is not
//   200, 105 (reading the reply failed, the connection dropped before or
//   during it), 9997 (nothing arrived within the idle time-out) or 9996 (the
//   request could not be made: bad URL, no connection, refused TLS peer,
//   memory). getReply() is empty after every non-zero result.
// - Every sender of every class holds sMutex for the whole of run(): the
//   process has at most one exchange with the manager server at a time.
// - The idle time-out is re-armed by every chunk that arrives.
// - The server must present a certificate that chains to the trusted CAs
//   (the file `trustFile()` names, else the system's bundle) and matches the
//   host of the URL. Redirects are followed only to https on the same host,
//   at most kMaxRedirects times.
// - A sender is built for one request, used by one thread, run once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CZQRunner.h"

// The identity the headers carry; filled from the settings model and the
// system properties by CYNX2NetIdentity::current().
struct CYNX2NetIdentity
{
    std::string computerID;
    std::string agentID;
    std::string agentVersion;
    std::string osName;
    std::string localHostName; // empty: X-YNX2-NAME is left out

    static CYNX2NetIdentity current();
};

// The header fields of one request, in the order they go on the wire.
class CYNX2NetRequestHead
{
public:
    // Replaces the value of an existing field (keeping its place) or appends.
    // CR and LF in a value become blanks so that no value can add a field.
    void set(const std::string &name, const std::string &value);
    const std::vector<std::pair<std::string, std::string>> &fields() const { return mFields; }

private:
    std::vector<std::pair<std::string, std::string>> mFields;
};

class CYNX2NetSender : public CZQRunner
{
public:
    static constexpr int kMaxRedirects = 3;

    CYNX2NetSender(const std::string &url, const std::string &requestType, const char *body, int64_t bodyLength);
    CYNX2NetSender();
    ~CYNX2NetSender() override;

    int run(void *context) override;
    int run() { return run(nullptr); }
    // Called once per run after the standard headers are set.
    virtual void moreHTTPHeader(CYNX2NetRequestHead &head);

    const std::string &getReply() const { return mReply; }
    // Off in every sender the daemon makes; when on, the exchange is written
    // to the 0600 file dumpFile(), never to the agent log.
    void setDump(bool on) { mDump = on; }

    static std::mutex sMutex;

    // The idle time-out in seconds for a body of this length.
    static int idleTimeoutSeconds(int64_t bodyLength);
    // Tests replace the size-based time-out with a short one; 0 restores it.
    static void setIdleTimeoutForTesting(std::chrono::milliseconds timeout);
    // Tests and tools replace where the header identity comes from.
    static void setIdentityProvider(std::function<CYNX2NetIdentity()> provider);
    // The CA file to trust instead of the default lookup; "" restores it.
    static void setTrustFile(const std::string &path);
    // The CA file in force: the override, else conf/manager-ca.pem under the
    // system root when it exists, else "" (the system's bundle).
    static std::string trustFile();
    static std::string dumpFile();

private:
    const std::string *mURL = nullptr;
    const std::string *mRequestType = nullptr;
    const char *mBody = nullptr;
    int64_t mBodyLength = 0;
    std::string mReply;
    bool mDump = false;
};

class CYNX2NetSenderForUpdater : public CYNX2NetSender
{
public:
    using CYNX2NetSender::CYNX2NetSender;
    void moreHTTPHeader(CYNX2NetRequestHead &head) override;
};

// Its own class so that delivery requests can be told apart; adds nothing.
class CYNX2NetSenderForDelivery : public CYNX2NetSender
{
public:
    using CYNX2NetSender::CYNX2NetSender;
};
