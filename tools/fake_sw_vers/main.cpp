// Fake sw_vers: prints the product name, version and build of the system
// described by <root>/System/Library/CoreServices/SystemVersion.plist
// (root: VELMO_SYSTEM_ROOT, else QEL_SYSTEM_ROOT), in the real tool's forms:
//   sw_vers                  ProductName:\t...\nProductVersion:\t...\nBuildVersion:\t...\n
//   sw_vers -productName     the value and a line end (likewise -productVersion, -buildVersion)
// Every call appends its arguments, tab-separated, to <root>/fake/sw_vers.args.
// While <root>/fake/sw_vers.hang exists, a call first hangs for 20 s with its
// output open, as a stuck tool would.
// Without the plist it prints nothing and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string root()
{
    for (const char *name : {"VELMO_SYSTEM_ROOT", "QEL_SYSTEM_ROOT"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return std::string();
}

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
    const std::string base = root();
    {
        std::ofstream args(base + "/fake/sw_vers.args", std::ios::app);
        for (int i = 1; i < argc; ++i)
            args << (i > 1 ? "\t" : "") << argv[i];
        args << "\n";
    }
    if (std::ifstream(base + "/fake/sw_vers.hang"))
        std::this_thread::sleep_for(std::chrono::seconds(20));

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
