#pragma once
// platform::sysprofile: the whole-computer report system_profiler gives with
// "-detailLevel mini" (no serial numbers, host or user names), built from
// what this Linux machine tells: /proc/cpuinfo, /proc/meminfo, DMI under
// /sys/class/dmi/id and /sys/firmware/dmi/entries, /sys/class/net with link
// speeds and the interfaces' IPv4 addresses, the mounted volumes with
// /sys/block, the X server's outputs through RandR, /sys/bus/usb, the
// desktop entries with the package database, and the os-release file.
//
// Two forms, as the tool has them: the XML property list (one dictionary
// with "_dataType" and "_items" per data type, in a top-level array) and the
// indented "Label: value" text. A value the machine does not tell is left
// out; a data type with nothing to tell has no items. Files are read through
// the system root (QEL_SYSTEM_ROOT); the addresses and displays come from
// the `sources` given, so a test feeds both. A source that cannot be read is
// logged once per process; a line that does not parse is skipped. Nothing
// throws; any thread may call.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <platform/display/x11_display.h>

namespace platform::sysprofile {

// One entry of a report: a key with a text value, or an item (a named
// dictionary) whose entries are its children.
struct node {
    std::string key;   // the XML key ("machine_model"); for an item its "_name"
    std::string label; // the text form's label ("Model Name")
    std::string value; // empty for an item
    std::vector<node> children;
    bool is_item = false;
};

// One data type: its name and its items.
struct data_type {
    std::string name;  // "SPHardwareDataType"
    std::string title; // the text form's heading ("Hardware")
    std::vector<node> items;
};

struct sources {
    // IPv4 addresses by interface name.
    std::function<std::map<std::string, std::vector<std::string>>()> addresses;
    // The active displays; empty when no X server is reachable.
    std::function<std::vector<platform::display::display_info>()> displays;
};
// getifaddrs and the X display of $DISPLAY (none when it cannot be opened).
sources machine_sources();

// Every data type of the mini report, in the tool's order.
std::vector<data_type> mini_report(const sources &from);

std::string to_xml(const std::vector<data_type> &report);
std::string to_text(const std::vector<data_type> &report);

// The parts, for tests.
data_type hardware();
data_type software();
data_type memory();
// One SMBIOS memory device structure (type 17, with its strings) as a module
// item; false for an empty slot, another type or a structure too short.
bool memory_module(const std::string &structure, node &module);
data_type network(const sources &from);
data_type storage();
data_type displays(const sources &from);
data_type usb();
// The desktop applications: "[Desktop Entry]" files of type Application
// under each XDG data folder's applications folder (the first folder giving
// an id wins), with the version of the package owning the file.
data_type applications();

} // namespace platform::sysprofile
