#pragma once
// The restart helper launcher's command-line client: options handled in
// the order given, each value-taking option consuming the next argument.
// It installs or removes the helper, checks package files and talks to the
// running helper through the client proxy. Its log lines (tag
// "kvsc_daemon") are its visible output; "--output" names a file that
// holds the output of the last option that wrote one.
//
// Results: 0, or what the installer returns; 168 after a mirn::exception
// (logged "exception: %1%"), 171 after any other. The texts of "--domain",
// "--username" and "--password" are consumed but neither kept nor logged:
// nothing on this platform uses them.
#include <string>
#include <vector>

namespace daemon_client {

int run_command_line(const std::vector<std::string> &args);

} // namespace daemon_client
