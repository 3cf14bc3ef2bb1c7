#pragma once
// qel_system_report: the detailed report a peer asks for, made by the
// system's system_profiler, and the names of the files the asking side
// keeps the peer's report and log in.
//
// generate() runs on the caller's thread and never throws. Under a system
// root it runs the tool there (an argument vector, no shell): a failure, or
// a tool silent for longer than the wait (60 s unless a test sets it), is
// logged and gives an empty buffer. Without one (a real Linux machine, which
// has no such tool) the report is built from the machine's own files
// (platform::sysprofile) in the same two forms.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <string>

namespace qel_system_report {

// 1: a Mac asker (the tool's XML form); 2: an asker whose platform begins
// with "win"; 3: anything else. Every form but 1 is made as 3: plain text
// with CR LF line ends.
enum system_report_type : int32_t { report_mac = 1, report_win = 2, report_other = 3 };

class sys_report_i : public mirn::refc_obj_class {
public:
    virtual void cancel() = 0;
    virtual mirn::netbuf generate() = 0;
};

mirn::refc_obj<sys_report_i> get_system_report(const std::string &platform);
mirn::refc_obj<sys_report_i> get_system_report(system_report_type type);

// The longest wait for more output of the tool, in seconds.
void set_report_wait(long seconds);

// The extension of a received report's file, from this side's platform name
// and the report type the sender named (".spx", ".nfo" or ".txt").
std::string report_extension(const std::string &local_platform, const std::string &type);

} // namespace qel_system_report
