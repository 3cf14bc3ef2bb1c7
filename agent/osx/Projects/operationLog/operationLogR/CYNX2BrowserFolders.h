#pragma once
// Where the browsers keep their history under a home directory: the macOS
// folders, and on Linux ~/.mozilla/firefox, ~/.config/chromium and
// ~/.config/google-chrome, whose files have the same formats.
#include <string>
#include <sys/types.h>
#include <vector>

struct CYNX2BrowserFolders
{
    static constexpr size_t MAX_FOLDER = 255; // longer folders name nothing

    // <home>/Library/Safari/, or empty when longer than MAX_FOLDER.
    static std::string safariDir(const std::string &home);
    // The profiles.ini files, macOS first; a relative Path= in one is
    // relative to that file's folder.
    static std::vector<std::string> firefoxInis(const std::string &home);
    // The folders whose subfolders are Chrome profiles, macOS first.
    static std::vector<std::string> chromeRoots(const std::string &home);

    // The owner of `home` (a directory, not a link): whose files root may
    // read there. False when it is none.
    static bool ownerOf(const std::string &home, uid_t &owner);
};
