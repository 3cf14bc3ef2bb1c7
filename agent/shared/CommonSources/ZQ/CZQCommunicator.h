#pragma once
// One socket endpoint of the agent's local messaging, run by a thread as a
// runner. Holds one descriptor (-1 while closed); the destructor does not
// close it, `closeCommunication` does.
//
// Every descriptor opened or adopted here has receive and send time-outs
// (`kIOTimeoutSeconds`), so a silent or stuck peer ends the conversation
// instead of blocking its thread; a broken connection is an error, never
// SIGPIPE.
#include "CZQRunner.h"

#include <cstdint>
#include <sys/types.h>
#include <vector>

class CZQCommunicatorAddress;
class CZQIOBuffer;

class CZQCommunicator : public CZQRunner
{
public:
    static constexpr int kIOTimeoutSeconds = 10;

    ~CZQCommunicator() override;

    // One platform send/receive: the count, 0 at end of stream, or -1.
    virtual ssize_t doSend(const void *data, size_t length);
    virtual ssize_t doReceive(void *data, size_t length);

    // A new socket of the address's kind: 0, or 107.
    int openCommunication(const CZQCommunicatorAddress &address);
    // Adopts an accepted connection.
    void openCommunication(int socket);
    static void setOption(int socket);
    void closeCommunication();

    bool sendData(const void *data, int64_t length);
    bool receiveData(void *data, int64_t length);
    bool receiveData(std::vector<uint8_t> &data, int64_t length);
    // One whole message; false on a short read or a malformed header.
    bool receiveData(CZQIOBuffer &buffer);

    int getSocket() const { return mSocket; }

    // The uid of the process at the other end of a local socket.
    static bool getPeerUid(int socket, uid_t &uid);
    // Who may talk to an agent endpoint: root or our own effective user.
    static bool isTrustedUid(uid_t uid);

protected:
    int mSocket = -1;
};
