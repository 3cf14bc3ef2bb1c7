#pragma once
// One entry of a file-system walk (CZQDirectoryIteratorX): its name, where
// it lives and its catalog data (directory flag, dates, Finder file type).
// The catalog data is read from the file system on first use.
#include "CZQFSItem.h"

#include <cstdint>
#include <ctime>
#include <string>

class CZQFSItemX : public CZQFSItem
{
public:
    static constexpr uint32_t NODE_IS_DIRECTORY = 0x10;

    // `location` is the real path of the entry's folder, ending in "/".
    CZQFSItemX(CZQDirectoryIterator *walker, const std::string &location, const std::string &name,
               bool isDirectory);
    ~CZQFSItemX() override;

    bool isVisible() override;
    std::string getName() override;
    // The name as the desktop shows it: composed (NFC) UTF-8; empty when
    // there is none.
    std::string getDisplayName() override;

    // The entry's real path, usable to open it (the walk path may be
    // relative to the volumes).
    std::string getRefPath() const { return mLocation + mName; }
    uint32_t getNodeFlags() const { return mNodeFlags; }
    bool isDirectory() const { return (mNodeFlags & NODE_IS_DIRECTORY) != 0; }
    // Seconds since the epoch (UTC); 0 when unknown. A file system without
    // birth times gives the modification time as the creation date.
    time_t getCreationDate();
    time_t getModificationDate();
    time_t getAccessDate();
    time_t getBackupDate() { return 0; }
    // The Finder file type, four characters ("APPL" for applications), from
    // the entry's Finder information; empty when it has none.
    std::string getFileType();

private:
    void loadDates();

    std::string mLocation;
    std::string mName;
    uint32_t mNodeFlags;
    bool mDatesLoaded = false;
    time_t mCreation = 0;
    time_t mModification = 0;
    time_t mAccess = 0;
};
