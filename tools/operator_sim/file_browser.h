#pragma once
// The control-client mode's file browser: the computer's shares, listings,
// sizes, reads (plain and gzip), zip downloads, uploads and changes, each
// one command line that prints one "file" event when it is done.
namespace operator_sim {

// Adds the browser's commands (see the head of file_browser.cpp).
void add_file_browser_commands();

} // namespace operator_sim
