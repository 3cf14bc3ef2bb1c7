#pragma once
// A small reader of Firefox's profiles.ini, read through the checked open
// as its owner's file. Lines are taken as a 1024-byte line buffer gives
// them: a longer line comes in pieces, each read as a line.
#include <string>
#include <sys/types.h>
#include <vector>

struct CYNX2FireFoxIni
{
    bool isDefault = false;
    std::string path;
};

class CYNX2inifile
{
public:
    static constexpr size_t LINE_BUFFER = 1024;

    CYNX2inifile(const std::string &path, uid_t owner) : mPath(path), mOwner(owner) {}

    // Section `index` (from 0, headers counted in file order whatever their
    // names): true when it exists and has at least one line. A section whose
    // header is directly followed by another header gives false.
    bool getSectionByIndex(int index, CYNX2FireFoxIni &section) const;
    // The value of `key` in the section whose header contains `section`, or "".
    std::string getElement(const std::string &section, const std::string &key) const;

    // Leading blanks and trailing blanks, CRs and LFs off; tabs stay.
    static std::string trimSpace(const std::string &text);
    // The file's lines as the line buffer gives them; false when unreadable.
    bool readLines(std::vector<std::string> &lines) const;

private:
    std::string mPath;
    uid_t mOwner;
};
