#pragma once
// The reports system_profiler would give, built from what this Linux machine
// itself tells: /proc/cpuinfo and /proc/meminfo, DMI (/sys/class/dmi/id and
// the memory device entries under /sys/firmware/dmi/entries), /sys/class/net
// with the kernel's IPv4 tables (/proc/net/fib_trie, /proc/net/route), the
// host name and the os-release file.
//
// Each report is the tool's "-xml" form for one data type (a plist whose
// top-level array holds one dictionary with "_dataType" and "_items"), so its
// readers take it unchanged. A key the machine cannot tell is left out; a
// report with nothing to tell has an empty "_items". Every file is read
// through the system root, so a test points the sources at a folder of its
// own. A missing or unreadable source is logged once per process
// ("[MachineProfile]"); a line that does not parse is skipped. Thread-safe.
#include "CZQPropertyListX.h"

#include <string>

class CZQMachineProfileX
{
public:
    // The report of `type` ("SPHardwareDataType", "SPSoftwareDataType",
    // "SPNetworkDataType", "SPMemoryDataType"); "" for any other type.
    static std::string report(const std::string &type);

    // One SMBIOS memory device structure (type 17: header, formatted area and
    // its strings) as a memory report's module; false for a slot without a
    // module, another structure type or a structure too short to hold the
    // fields.
    static bool memoryModuleFromDMI(const std::string &structure, CZQPropertyListX &module);
};
