#include "CYNX2LoginLogoutDetector.h"

#include "CYNX2ListenerAddress.h"
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LocalSender.h"
#include "CYNX2LoginMessage.h"
#include "CZQSocketResult.h"
#include "CZQSystemPropertyX.h"

CYNX2LoginLogoutDetector *CYNX2LoginLogoutDetector::newCYNX2LoginLogoutDetector()
{
    return new CYNX2LoginLogoutDetector([] { return CZQSystemPropertyX::getLoginUserName(); });
}

CYNX2LoginLogoutDetector::CYNX2LoginLogoutDetector(ConsoleUser consoleUser)
    : mConsoleUser(std::move(consoleUser))
{
}

bool CYNX2LoginLogoutDetector::getUserName(std::string &name) const
{
    name = mConsoleUser ? mConsoleUser() : std::string();
    return !name.empty();
}

int CYNX2LoginLogoutDetector::run(void *)
{
    std::string name;
    const bool loggedIn = getUserName(name);
    if (loggedIn == mLoggedIn)
        return kZQSocketSendFailed;
    mLoggedIn = loggedIn;
    mUserName = loggedIn ? name : std::string();

    CYNX2LocalIOBuffer buffer;
    CYNX2LoginMessage::compose(buffer, mUserName);
    CYNX2ListenerAddress address;
    if (!address.setupAddress())
        return kZQSocketSendFailed;
    return CYNX2LocalSender(address, buffer).run(nullptr) == kZQSocketOK ? kZQSocketOK : kZQSocketSendFailed;
}
