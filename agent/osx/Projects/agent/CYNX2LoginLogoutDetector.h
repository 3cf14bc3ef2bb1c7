#pragma once
// Polls the console user (one `run` per thread step, every 200 ms) and
// reports each change between "somebody logged in" and "nobody" once, as a
// login/logout message to the daemon's own socket. A switch from one user to
// another without an empty moment is not a change.
//
// The new state is recorded before sending: a message that cannot be
// delivered is not repeated; the next transition reports the state anew.
#include "CZQRunner.h"

#include <functional>
#include <string>

class CYNX2LoginLogoutDetector : public CZQRunner
{
public:
    using ConsoleUser = std::function<std::string()>;

    // Watches the system's console user.
    static CYNX2LoginLogoutDetector *newCYNX2LoginLogoutDetector();
    // Watches what `consoleUser` reports (tests).
    explicit CYNX2LoginLogoutDetector(ConsoleUser consoleUser);

    // 0 when a message was sent, 105 otherwise.
    int run(void *context) override;
    // The console user's name; true when somebody is logged in.
    bool getUserName(std::string &name) const;

private:
    ConsoleUser mConsoleUser;
    bool mLoggedIn = false;
    std::string mUserName;
};
