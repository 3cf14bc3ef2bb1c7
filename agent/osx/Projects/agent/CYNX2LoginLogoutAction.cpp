#include "CYNX2LoginLogoutAction.h"

#include "CYNX2ActionRegistry.h"
#include "CZQStartEndThread.h"

#include <initializer_list>

namespace {

using Role = CYNX2ActionRole;

bool sLoggedIn = false; // guarded by the registry lock

void startUnlessStarted(Role role)
{
    if (CZQStartEndThread *action = CYNX2ActionRegistry::find(role))
        if (!action->isStarted())
            action->start();
}

void startAlways(Role role)
{
    if (CZQStartEndThread *action = CYNX2ActionRegistry::find(role))
        action->start();
}

void endAction(Role role)
{
    if (CZQStartEndThread *action = CYNX2ActionRegistry::find(role))
        action->end();
}

} // namespace

void CYNX2LoginLogoutAction::start()
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    sLoggedIn = true;
    for (Role role : {Role::Settings, Role::Send, Role::Updater, Role::Asset})
        startUnlessStarted(role);
    startAlways(Role::Delivery);
    startUnlessStarted(Role::OpeRObserv);
}

void CYNX2LoginLogoutAction::end()
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    sLoggedIn = false;
    for (Role role : {Role::Asset, Role::Updater, Role::Send, Role::Settings})
        endAction(role);
}

bool CYNX2LoginLogoutAction::isLoggedIn()
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    return sLoggedIn;
}

bool CYNX2LoginLogoutAction::restartForNewSettings()
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    if (!sLoggedIn)
        return false;
    const std::initializer_list<Role> roles = {Role::Settings, Role::Send, Role::Updater, Role::Asset};
    for (Role role : roles)
        endAction(role);
    for (Role role : roles)
        startAlways(role);
    return true;
}

bool CYNX2LoginLogoutAction::restartAsset()
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    CZQStartEndThread *asset = CYNX2ActionRegistry::find(Role::Asset);
    if (!asset)
        return false;
    asset->end();
    asset->start();
    return true;
}
