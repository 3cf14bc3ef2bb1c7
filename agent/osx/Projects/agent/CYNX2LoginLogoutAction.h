#pragma once
// The set of timer actions that belongs to a console login: started by the
// agent loop at a login, ended at the logout.
//
// Order (roles of CYNX2ActionRegistry):
//   start(): settings, send, updater, asset (each unless already running),
//            delivery (at every login: a new countdown replaces an old one),
//            the root-side logger's watchdog (unless already running);
//   end():   asset, updater, send, settings. Delivery and the watchdog go on.
//
// Every start and end here happens under the registry's lock. The restarts
// that other places ask for (new settings, a wake from sleep) take the same
// lock, so a settings change, a logout and a wake never start an action twice,
// and new settings never restart actions once the logout has ended them.
#include "CZQStartEnd.h"

class CYNX2LoginLogoutAction : public CZQStartEnd
{
public:
    void start() override;
    void end() override;

    // True between start() and end().
    static bool isLoggedIn();

    // After new settings: ends and then starts the settings, send, updater and
    // asset actions, in this order, so they read the new values. Only while
    // logged in; false (and nothing done) otherwise.
    static bool restartForNewSettings();

    // Ends and starts the asset action (a wake from sleep asks for it at any
    // time). False when no asset action has registered.
    static bool restartAsset();
};
