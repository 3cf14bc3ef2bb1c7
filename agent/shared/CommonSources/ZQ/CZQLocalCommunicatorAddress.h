#pragma once
// A unix-domain stream socket address whose path a subclass names.
//
// The socket's directory is checked before binding: it must be a real
// directory (not a link) owned by the process's effective user with mode 0755,
// so nobody else can replace the socket file. The bound socket file is made
// 0600: only processes of the same user (root for the daemon) can connect.
// A path longer than 103 characters is refused, never cut.
#include "CZQCommunicatorAddress.h"

#include <string>

class CZQLocalCommunicatorAddress : public CZQCommunicatorAddress
{
public:
    static constexpr size_t kMaxPathLength = 103;

    bool setupAddress() override;
    // 0, or 107 when the directory is not acceptable or the bind fails.
    int bindWith(int socket) override;
    virtual std::string getLocalPath() const = 0;
    // Creates the directory of `path` (one level, 0755) and checks it as above.
    virtual bool makeBindDirectory(const std::string &path);

    // Removes a left-over socket file at the path; failures are ignored.
    void clearWorkFiles();
};
