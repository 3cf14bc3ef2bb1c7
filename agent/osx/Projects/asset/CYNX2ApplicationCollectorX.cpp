#include "CYNX2ApplicationCollectorX.h"

#include "AssetFiles.h"
#include "CYNX2Logger.h"
#include "CYNX2XMLMaker.h"
#include "CZQFSItemX.h"
#include "CZQPropertyListX.h"
#include "CZQSAMCollector.h"
#include "CZQSystemRoot.h"

#include <ctime>
#include <sstream>

namespace {

void logInformation(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

CYNX2ApplicationCollectorX::~CYNX2ApplicationCollectorX() = default;

void CYNX2ApplicationCollectorX::fileJob(CZQFSItem *item)
{
    auto *file = dynamic_cast<CZQFSItemX *>(item);
    if (file && file->isVisible() && file->getFileType() == "APPL")
        storeApplicationAsset(item);
}

void CYNX2ApplicationCollectorX::directoryJob(CZQFSItem *item)
{
    if (!item->isVisible())
        return;
    if (endsWith(item->getName(), APPLICATION_SUFFIX))
        storeApplicationAsset(item);
    else
        iterateThisDir(item);
}

std::string CYNX2ApplicationCollectorX::lookupName(const std::string &displayName)
{
    const size_t found = displayName.find(APPLICATION_SUFFIX);
    return found == std::string::npos ? displayName : displayName.substr(0, found);
}

std::string CYNX2ApplicationCollectorX::getApplicationVersion(CZQFSItem *item) const
{
    auto *file = dynamic_cast<CZQFSItemX *>(item);
    if (!file)
        return std::string();
    std::string version;
    if (file->isDirectory()) {
        CZQPropertyListX info;
        const std::string path = file->getRefPath() + "/Contents/Info.plist";
        const std::string bytes = asset_files::readText(path);
        std::string why;
        const bool read = !bytes.empty() && CZQPropertyListX::parse(bytes, info, &why);
        if (!bytes.empty() && !read)
            logInformation("[Asset] " + CZQPropertyListX::unreadable(path, why));
        if (read && info.isDictionary()) {
            const CZQPropertyListX *value = info.find("CFBundleShortVersionString");
            if (value && value->isString())
                version = value->text();
        }
    }
    if (!version.empty())
        return version;
    const time_t created = file->getCreationDate();
    struct tm utc{};
    if (created <= 0 || !::gmtime_r(&created, &utc))
        return std::string();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday);
    return buffer;
}

void CYNX2ApplicationCollectorX::storeApplicationAsset(CZQFSItem *item) const
{
    const std::string displayName = item->getDisplayName();
    storeRecord(displayName, getApplicationVersion(item), item->getPath() + item->getName(), lookupName(displayName));
}

void CYNX2ApplicationCollectorX::storeRecord(const std::string &name, const std::string &version,
                                             const std::string &path, const std::string &lookup) const
{
    if (!mMaker)
        return;
    Poco::XML::Element *record = mMaker->addXMLElement(ASSET_APPLICATIONS, ASSET_APPLICATIONS_NAME, name, nullptr);
    mMaker->addXMLElement(ASSET_APPLICATIONS, ASSET_APPLICATIONS_VERSION, version, record);
    mMaker->addXMLElement(ASSET_APPLICATIONS, ASSET_APPLICATIONS_PATH, path, record);
    const int found = mSAM.findSAMInfo(lookup);
    mMaker->addXMLElement(ASSET_APPLICATIONS, ASSET_APPLICATIONS_SERIALKEY,
                          found >= 0 ? mSAM.getSAMInfo(found).serial : std::string(), record);
    mMaker->addXMLElement(ASSET_APPLICATIONS, ASSET_APPLICATIONS_PRODUCTNAME,
                          found >= 0 ? mSAM.getSAMInfo(found).productName : std::string(), record);
}

void CYNX2ApplicationCollectorX::storeInstalledPackages() const
{
    // Stanzas separated by blank lines; only packages whose status ends in
    // "installed" are on the machine.
    std::istringstream lines(asset_files::readText(CZQSystemRoot::path(DPKG_STATUS_FILE), 64u << 20));
    std::string line, package, version, status;
    auto flush = [&] {
        if (!package.empty() && endsWith(status, " installed"))
            storeRecord(package, version, std::string(), package);
        package.clear();
        version.clear();
        status.clear();
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            flush();
        } else if (line.rfind("Package: ", 0) == 0) {
            package = line.substr(9);
        } else if (line.rfind("Version: ", 0) == 0) {
            version = line.substr(9);
        } else if (line.rfind("Status: ", 0) == 0) {
            status = line.substr(8);
        }
    }
    flush();
}
