// Fake root-side operation logger: records its process id and then runs
// until a signal ends it, as the real logger does.
#include "FakeRecord.h"

#include <string>
#include <unistd.h>

int main()
{
    fakeRecord("VelmoMacOperationLogR64", "started " + std::to_string(getpid()));
    for (;;)
        pause();
}
