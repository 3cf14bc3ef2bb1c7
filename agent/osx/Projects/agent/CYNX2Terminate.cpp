#include "CYNX2Terminate.h"

#include "CYNX2ChildProcessX.h"

int CYNX2Terminate::run(void *)
{
    // The daemon ends next: its plug-ins get the default grace period, and no
    // timer may start a new one meanwhile.
    CYNX2ChildProcessX::terminateAll(5000, true);
    return 0;
}
