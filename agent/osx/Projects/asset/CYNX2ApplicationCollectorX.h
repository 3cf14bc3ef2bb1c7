#pragma once
// Writes one "ynx2_asset_applications" record (name, version, path,
// serialkey, productname) per application met by the walk: visible files of
// Finder type "APPL" and visible folders whose name ends in ".app" (not
// entered). Other visible folders are entered; hidden entries never are.
// The serial and product name come from the first software-asset result
// listing the application's name (its display name up to ".app").
#include "CZQLocalVolumeIteratorX.h"

#include <string>
#include <vector>

class CYNX2XMLMaker;
class CZQFSItem;
class CZQFSItemX;
class CZQSAMCollector;

class CYNX2ApplicationCollectorX : public CZQLocalVolumeIteratorX
{
public:
    static constexpr const char *ASSET_APPLICATIONS = "ynx2_asset_applications";
    static constexpr const char *ASSET_APPLICATIONS_NAME = "name";
    static constexpr const char *ASSET_APPLICATIONS_VERSION = "version";
    static constexpr const char *ASSET_APPLICATIONS_PATH = "path";
    static constexpr const char *ASSET_APPLICATIONS_SERIALKEY = "serialkey";
    static constexpr const char *ASSET_APPLICATIONS_PRODUCTNAME = "productname";
    static constexpr const char *APPLICATION_SUFFIX = ".app";
    static constexpr const char *DPKG_STATUS_FILE = "/var/lib/dpkg/status";
    static constexpr const char *DPKG_INFO_DIR = "/var/lib/dpkg/info";

    CYNX2ApplicationCollectorX(const CZQSAMCollector &sam, CYNX2XMLMaker *maker) : mSAM(sam), mMaker(maker) {}
    ~CYNX2ApplicationCollectorX() override;

    void fileJob(CZQFSItem *item) override;
    void directoryJob(CZQFSItem *item) override;

    void storeApplicationAsset(CZQFSItem *item) const;
    // CFBundleShortVersionString of the bundle's Info.plist, else the
    // creation date as yyMMdd (UTC); may be empty.
    std::string getApplicationVersion(CZQFSItem *item) const;
    // The display name up to the first ".app".
    static std::string lookupName(const std::string &displayName);

    // One record per installed package of the dpkg database (under the
    // system root): its name, its version (else its installation date as
    // yyMMdd, from the time of its file list) and an empty path.
    void storeInstalledPackages() const;
    // One record per desktop application: the "[Desktop Entry]" files of
    // type Application under the applications folder of each XDG data
    // folder (under the system root), not hidden; the first folder giving an
    // entry id wins. name: the entry's Name; path: the program its Exec
    // starts; version: that of the package owning the file, else the file's
    // date as yyMMdd. The entry's own "Version" key is left alone: it is the
    // version of the entry format, not of the application.
    void storeDesktopApplications() const;
    // The folders storeDesktopApplications reads, in order of precedence.
    static std::vector<std::string> desktopEntryFolders();

private:
    void storeRecord(const std::string &name, const std::string &version, const std::string &path,
                     const std::string &lookup) const;

    const CZQSAMCollector &mSAM;
    CYNX2XMLMaker *mMaker;
};
