// Fake sw_vers: prints the product name, version and build of the system
// described by <root>/System/Library/CoreServices/SystemVersion.plist
// (root: VELMO_SYSTEM_ROOT, else QEL_SYSTEM_ROOT), in the real tool's forms:
//   sw_vers                  ProductName:\t...\nProductVersion:\t...\nBuildVersion:\t...\n
//   sw_vers -productName     the value and a line end (likewise -productVersion, -buildVersion)
// Every call is recorded in <root>/fake/sw_vers.args and can be made to hang
// (FakeTool.h).
// Without the plist it prints nothing and exits 1.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The <string> that follows <key>name</key>; empty when absent.
std::string plistString(const std::string &plist, const std::string &name)
{
    size_t key = plist.find("<key>" + name + "</key>");
    if (key == std::string::npos)
        return std::string();
    size_t open = plist.find("<string>", key);
    size_t close = plist.find("</string>", open);
    if (open == std::string::npos || close == std::string::npos)
        return std::string();
    open += 8;
    return plist.substr(open, close - open);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("sw_vers", argc, argv);

    std::ifstream in(base + "/System/Library/CoreServices/SystemVersion.plist", std::ios::binary);
    if (!in)
        return 1;
    const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = plistString(plist, "ProductName");
    const std::string version = plistString(plist, "ProductVersion");
    const std::string build = plistString(plist, "ProductBuildVersion");

    if (argc < 2) {
        std::printf("ProductName:\t%s\nProductVersion:\t%s\nBuildVersion:\t%s\n", name.c_str(), version.c_str(),
                    build.c_str());
        return 0;
    }
    const std::string option = argv[1];
    if (option == "-productName")
        std::printf("%s\n", name.c_str());
    else if (option == "-productVersion")
        std::printf("%s\n", version.c_str());
    else if (option == "-buildVersion")
        std::printf("%s\n", build.c_str());
    else {
        std::fprintf(stderr, "usage: sw_vers [-productName|-productVersion|-buildVersion]\n");
        return 1;
    }
    return 0;
}
