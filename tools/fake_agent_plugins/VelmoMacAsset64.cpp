// Fake asset collector: writes a small asset document under a hidden name in
// the spool directory, renames it to its final name and exits, as the real
// collector hands over its result.
#include "FakeRecord.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main()
{
    const std::string spool = fakeSystemRoot() + "/var/spool/VelmoMacAgent/";
    const std::string name = "assets" + std::to_string(getpid()) + ".log";
    const std::string hidden = spool + "." + name;
    FILE *f = std::fopen(hidden.c_str(), "w");
    if (!f) {
        fakeRecord("VelmoMacAsset64", "failed " + hidden);
        return 1;
    }
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.4\" type=\"asset\"/>\r\n", f);
    std::fclose(f);
    if (std::rename(hidden.c_str(), (spool + name).c_str()) != 0) {
        fakeRecord("VelmoMacAsset64", "failed " + name);
        return 1;
    }
    fakeRecord("VelmoMacAsset64", "wrote " + name);
    return 0;
}
