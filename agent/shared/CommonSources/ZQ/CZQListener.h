#pragma once
// Accepts connections on an address and hands each connection that has data
// to a receiver (`newReceiver`), one connection at a time.
//
// Guarantees:
// - `run` binds, listens (backlog 128) and serves until `endListening`; then
//   the pending connections are still served and one more pass is made. The
//   thread that runs it calls `run` again while its continue flag is set, so
//   a failed bind is retried.
// - Waiting uses poll, so descriptors of any number work.
// - Only peers that are root or our own user (SO_PEERCRED) are served; others
//   are closed at once (`peerRefused` tells a subclass). At most
//   `kMaxPending` accepted connections wait at a time; more are closed.
// - A receiver runs on a thread of its own that the listener waits for; an
//   exception from it is caught, reported through `exceptionThrown`, its
//   connection closed, and the listener goes on.
// - The listener owns its address. The socket file stays when it ends.
#include "CZQCommunicator.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class CZQLocalCommunicatorAddress;
class CZQCommunicatorAddress;
class CZQReceiver;

class CZQListener : public CZQCommunicator
{
public:
    static constexpr size_t kMaxPending = 64;

    explicit CZQListener(CZQCommunicatorAddress *address);
    ~CZQListener() override;

    // 0 after serving; 106 when bind or listen failed; 107 without a socket.
    int run(void *context) override;
    virtual void waitArrival();
    // Sleeps 200 ms; true while there is work or listening goes on, then once more.
    virtual bool wantInfinite();
    virtual CZQReceiver *newReceiver(int socket) = 0;
    virtual void peerRefused(uid_t uid);
    // A receiver failed with an exception; its connection was closed.
    // Written to standard error unless a subclass logs it.
    virtual void exceptionThrown(const char *what);

    void endReceiving(int socket);
    void endListening();

protected:
    std::unique_ptr<CZQCommunicatorAddress> mAddress;
    std::atomic<bool> mListening{true};
    std::atomic<bool> mOneMorePass{true};
    std::mutex mLock; // guards the two lists below
    std::set<int> mWatched;
    std::vector<int> mAccepted;
};
