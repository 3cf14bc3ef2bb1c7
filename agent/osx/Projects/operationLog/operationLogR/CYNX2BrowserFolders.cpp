#include "CYNX2BrowserFolders.h"

#include <sys/stat.h>

std::string CYNX2BrowserFolders::safariDir(const std::string &home)
{
    const std::string dir = home + "/Library/Safari/";
    return home.empty() || dir.size() > MAX_FOLDER ? std::string() : dir;
}

std::vector<std::string> CYNX2BrowserFolders::firefoxInis(const std::string &home)
{
    if (home.empty())
        return {};
    return {home + "/Library/Application Support/Firefox/profiles.ini", home + "/.mozilla/firefox/profiles.ini"};
}

std::vector<std::string> CYNX2BrowserFolders::chromeRoots(const std::string &home)
{
    if (home.empty())
        return {};
    return {home + "/Library/Application Support/Google/Chrome", home + "/.config/chromium",
            home + "/.config/google-chrome"};
}

bool CYNX2BrowserFolders::ownerOf(const std::string &home, uid_t &owner)
{
    struct stat st;
    if (home.empty() || ::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    owner = st.st_uid;
    return true;
}
