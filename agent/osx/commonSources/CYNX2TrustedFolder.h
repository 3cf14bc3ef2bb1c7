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

    // For a program run with administrator rights: the program and every
    // folder above it up to "/" must be root's and writable by nobody else
    // (a root-owned folder with the sticky bit, such as /tmp, counts, since
    // no one else can rename what root put there). The program file is
    // opened without following a link and checked through that descriptor;
    // the descriptor (close-on-exec, for fexecve) is returned, or -1 with
    // `problem` saying why.
    static int openTrustedProgram(const std::string &path, std::string &problem);
};
