#pragma once
// The folders the daemon runs downloaded or plug-in programs from (plug-in,
// update, delivery) must be its own: a real directory (not a link), owned by
// the account the daemon runs as (root in production) and writable by nobody
// else. Anyone who could write there could swap a program between its check
// and its start.
#include <string>

class CYNX2TrustedFolder
{
public:
    // True when `path` is such a folder; otherwise `problem` says why.
    static bool check(const std::string &path, std::string &problem);
};
