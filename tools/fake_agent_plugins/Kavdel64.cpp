// Fake device-control tool: records its whole argument vector (argv[0]
// included), one run per line, the items separated by single spaces.
#include "FakeRecord.h"

#include <string>

int main(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += ' ';
        line += argv[i];
    }
    fakeRecord("Kavdel64", line);
    return 0;
}
