#pragma once
// platform::launchd: one-shot jobs submitted to and removed from the system
// launchd domain (SMJobSubmit, SMJobRemove), the stand-in for
// ServiceManagement.
//
// Linux has no launchd: a submitted job is recorded as its property list
// "<system root>/var/db/launchd/submitted/<label>.plist" (0644, written by
// temporary name and renamed), which the stand-in launchd (tools/
// fake_launchd) picks up and runs; removal deletes the record. Without
// that folder (no launchd running) a submission fails. On a real machine
// (no system root) the job runs as a transient systemd unit
// "<label>.service" instead (systemd.h), and removal stops it. Labels are
// [A-Za-z0-9._-]+. Any thread may call.
#include <string>

namespace platform::launchd {

std::string submitted_dir();
std::string submitted_path(const std::string &label);

// Empty on success, else the error's description.
std::string submit_job(const std::string &label, const std::string &plist);
// Whether a job of the label was there.
bool remove_job(const std::string &label);

} // namespace platform::launchd
