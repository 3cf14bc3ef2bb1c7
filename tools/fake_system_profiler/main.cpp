// Fake system_profiler, shared by both halves' tests.
// "system_profiler <DataType>... -xml" prints the report of each data type
// from <root>/fixtures/system_profiler/<DataType>.xml (root: VELMO_SYSTEM_ROOT,
// else QEL_SYSTEM_ROOT). Each fixture is a whole report as the real tool
// writes it for one type: a plist whose top-level array holds one dictionary
// with "_dataType" and "_items". Several types give one plist with every
// fixture's entries in argument order, as the real tool does; a type without
// a fixture contributes nothing.
// Without "-xml" it prints the text reports <DataType>.txt one after another.
// "-detailLevel mini" (the whole-computer report) prints the fixture
// mini.xml with "-xml", else mini.txt, whole; without a fixture folder the
// XML form is this machine's hardware and software reports.
// A data type is "SP" and letters or digits only, so no argument can reach a
// file outside the fixture folder.
// Without a fixture folder it answers "-xml" with reports of this machine
// (MachineReports.h), so a demonstration shows a real inventory. While
// <root>/fake/system_profiler.empty exists it prints nothing at all.
// Every call is recorded in <root>/fake/system_profiler.args and can be made to hang
// (FakeTool.h).
#include "../fake_tool/FakeTool.h"
#include "MachineReports.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// What lies between the top-level <array> and its </array>.
std::string topArrayContent(const std::string &report)
{
    size_t plist = report.find("<plist");
    size_t open = report.find("<array>", plist == std::string::npos ? 0 : plist);
    size_t close = report.rfind("</array>");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::string();
    open += 7;
    return report.substr(open, close - open);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("system_profiler", argc, argv);

    std::vector<std::string> types;
    bool xml = false;
    std::string detail;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-xml") {
            xml = true;
        } else if (arg == "-detailLevel" && i + 1 < argc) {
            detail = argv[++i];
            if (detail != "mini" && detail != "basic" && detail != "full") {
                std::fprintf(stderr, "system_profiler: bad detail level %s\n", detail.c_str());
                return 1;
            }
        } else if (arg.rfind("SP", 0) == 0) {
            for (unsigned char c : arg)
                if (!std::isalnum(c)) {
                    std::fprintf(stderr, "system_profiler: bad data type %s\n", argv[i]);
                    return 1;
                }
            types.push_back(arg);
        }
    }

    if (std::ifstream(base + "/fake/system_profiler.empty"))
        return 0;
    const bool fixtures =
        access((base + "/fixtures/system_profiler").c_str(), F_OK) == 0;

    if (!detail.empty() && types.empty()) {
        std::ifstream in(base + "/fixtures/system_profiler/" + detail + (xml ? ".xml" : ".txt"), std::ios::binary);
        if (in) {
            std::cout << in.rdbuf();
            return 0;
        }
        if (fixtures || !xml)
            return 0;
        types = {"SPHardwareDataType", "SPSoftwareDataType"};
    }

    if (!xml) {
        for (const std::string &type : types) {
            std::ifstream in(base + "/fixtures/system_profiler/" + type + ".txt", std::ios::binary);
            if (in)
                std::cout << in.rdbuf();
        }
        return 0;
    }

    std::string content;
    for (const std::string &type : types) {
        if (!fixtures) {
            content += machine_reports::report(type);
            continue;
        }
        std::ifstream in(base + "/fixtures/system_profiler/" + type + ".xml", std::ios::binary);
        if (!in)
            continue;
        const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        content += topArrayContent(report);
    }
    std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                "<plist version=\"1.0\">\n<array>%s</array>\n</plist>\n",
                content.c_str());
    return 0;
}
