#include "CYNX2Terminate.h"

#include "CYNX2ChildProcessX.h"

int CYNX2Terminate::run(void *)
{
    CYNX2ChildProcessX::terminateAll();
    return 0;
}
