#include "CZQListener.h"

#include "CZQCommunicatorAddress.h"
#include "CZQReceiver.h"
#include "CZQSocketResult.h"
#include "CZQThreader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

CZQListener::CZQListener(CZQCommunicatorAddress *address) : mAddress(address)
{
}

CZQListener::~CZQListener()
{
    for (int fd : mAccepted)
        close(fd);
}

int CZQListener::run(void *)
{
    if (!mAddress)
        return kZQSocketCreateFailed;
    const int rc = openCommunication(*mAddress);
    if (rc != kZQSocketOK)
        return rc;
    if (mAddress->bindWith(mSocket) != kZQSocketOK || listen(mSocket, 128) != 0) {
        closeCommunication();
        return kZQSocketListenFailed;
    }
    waitArrival();
    closeCommunication();
    return kZQSocketOK;
}

void CZQListener::waitArrival()
{
    if (!wantInfinite())
        return;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({mSocket, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(mLock);
            for (int fd : mAccepted)
                if (mWatched.count(fd))
                    fds.push_back({fd, POLLIN, 0});
        }
        const int ready = poll(fds.data(), fds.size(), 500);
        if (ready <= 0) {
            if (!wantInfinite())
                return;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 1) {
                uid_t uid = 0;
                std::lock_guard<std::mutex> guard(mLock);
                if (!getPeerUid(fd, uid) || !isTrustedUid(uid)) {
                    close(fd);
                    peerRefused(uid);
                } else if (mAccepted.size() >= kMaxPending) {
                    close(fd);
                } else {
                    mAccepted.push_back(fd);
                    mWatched.insert(fd);
                }
            } else if (fd == 0) {
                close(fd);
            }
            if (!wantInfinite())
                return;
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            try {
                CZQThreader::newCZQThreader(newReceiver(fd))->runHere();
            } catch (const std::exception &e) {
                exceptionThrown(e.what());
                endReceiving(fd);
                close(fd);
            } catch (...) {
                exceptionThrown("unknown");
                endReceiving(fd);
                close(fd);
            }
            std::lock_guard<std::mutex> guard(mLock);
            // A receiver that ended the conversation has left the watched set;
            // one that did not keeps its connection for a later pass.
            if (!mWatched.count(fd))
                mAccepted.erase(std::remove(mAccepted.begin(), mAccepted.end(), fd), mAccepted.end());
        }
        if (!wantInfinite())
            return;
    }
}

bool CZQListener::wantInfinite()
{
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    bool pending;
    {
        std::lock_guard<std::mutex> guard(mLock);
        pending = !mAccepted.empty();
    }
    if (pending || mListening)
        return true;
    return mOneMorePass.exchange(false);
}

void CZQListener::peerRefused(uid_t)
{
}

void CZQListener::exceptionThrown(const char *what)
{
    std::fprintf(stderr, "Exception thrown: %s\n", what);
}

void CZQListener::endReceiving(int socket)
{
    std::lock_guard<std::mutex> guard(mLock);
    mWatched.erase(socket);
}

void CZQListener::endListening()
{
    mListening = false;
}
