#pragma once
// set_jox_status2: installs or updates the background service once, on a
// thread of its own, so that the computer-status dialog that switched
// remote access on returns at once. Made with `new`; the constructor starts
// the thread (detached) and the object deletes itself when the
// installation returns, so the creator keeps no pointer to it. Nothing
// waits for it. The installation goes through jox_main::hooks().
#include <mirn-rpt/core/thread.h>

class set_jox_status2 : public mirn::thread {
public:
    set_jox_status2();
    ~set_jox_status2() override;

protected:
    void run() override;
};
