#pragma once
// The program's modes and command words as a user meets them on the command
// line: `QelOndurix --help` (also "-h", "help") lists them one a line, and a
// first word that is none of them is refused before any mode starts, so a
// typing error never reaches a running settings window.
#include <string>
#include <vector>

namespace jox_main {

struct command_word {
    const char *word;  // as typed; a trailing "..." stands for any ending
    const char *who;   // "root" or "any"
    const char *what;  // one line
};

const std::vector<command_word> &command_words();

// The --help text: usage, then one line per mode and word.
std::string usage_text();

// -1 when the command line goes on to the modes; otherwise the exit status
// after the help text (0, on standard output) or a one-line error for an
// unknown first word (2, on standard error) was printed.
int check_command_line(const std::vector<std::string> &words);

} // namespace jox_main
