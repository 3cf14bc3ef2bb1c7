#include "CYNX2TrustedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

bool CYNX2TrustedFolder::check(const std::string &path, std::string &problem)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        problem = "missing";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = "not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        problem = "not owned by the agent's account";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "writable by group or others";
        return false;
    }
    return true;
}
