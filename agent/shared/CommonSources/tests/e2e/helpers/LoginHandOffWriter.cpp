// The user's side of the login hand-off file in a test of its own process:
// writes the file for the account of its real uid as many times as asked
// (argument 1), under the VELMO_SYSTEM_ROOT it inherits. Exit status 0.
#include "CYNX2Settings.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    const long times = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    for (long i = 0; i < times; ++i)
        CYNX2Settings::putLoginUserHome();
    return 0;
}
