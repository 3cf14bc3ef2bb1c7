#include "CYNX2ApplicationCollectorX.h"

#include "AssetFiles.h"
#include "CYNX2Logger.h"
#include "CYNX2XMLMaker.h"
#include "CZQFSItemX.h"
#include "CZQPropertyListX.h"
#include "CZQSAMCollector.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <sys/stat.h>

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

// A time as the UTC date "yyMMdd", the form a version falls back to; "" for none.
std::string dateOf(time_t when)
{
    struct tm utc{};
    if (when <= 0 || !::gmtime_r(&when, &utc))
        return std::string();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday);
    return buffer;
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
    return version.empty() ? dateOf(file->getCreationDate()) : version;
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

namespace {

struct Package
{
    std::string name;
    std::string version;
};

// The installed packages of the dpkg database: stanzas separated by blank
// lines, of which only those whose status ends in "installed" are on the
// machine. A stanza without a name is skipped.
std::vector<Package> installedPackages()
{
    std::vector<Package> packages;
    std::istringstream lines(asset_files::readText(CZQSystemRoot::path(CYNX2ApplicationCollectorX::DPKG_STATUS_FILE),
                                                   64u << 20));
    std::string line, status;
    Package current;
    auto flush = [&] {
        if (!current.name.empty() && endsWith(status, " installed"))
            packages.push_back(current);
        current = Package();
        status.clear();
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            flush();
        } else if (line.rfind("Package: ", 0) == 0) {
            current.name = line.substr(9);
        } else if (line.rfind("Version: ", 0) == 0) {
            current.version = line.substr(9);
        } else if (line.rfind("Status: ", 0) == 0) {
            status = line.substr(8);
        }
    }
    flush();
    return packages;
}

time_t modified(const std::string &path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

// dpkg writes a package's file list when it unpacks the package, so the
// list's time is the installation's. Packages of several architectures
// name theirs "<name>:<arch>.list".
time_t installTime(const std::string &package)
{
    const std::string info = CZQSystemRoot::path(CYNX2ApplicationCollectorX::DPKG_INFO_DIR) + "/";
    if (const time_t plain = modified(info + package + ".list"))
        return plain;
    std::error_code error;
    for (std::filesystem::directory_iterator it(info, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(package + ":", 0) == 0 && endsWith(name, ".list"))
            return modified(it->path().string());
    }
    return 0;
}

// The package owning each desktop entry file, from the packages' file lists.
std::map<std::string, std::string> desktopEntryOwners()
{
    std::map<std::string, std::string> owners;
    const std::string info = CZQSystemRoot::path(CYNX2ApplicationCollectorX::DPKG_INFO_DIR);
    std::error_code error;
    for (std::filesystem::directory_iterator it(info, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!endsWith(name, ".list"))
            continue;
        name.resize(name.size() - 5);
        name = name.substr(0, name.find(':'));
        std::istringstream files(asset_files::readText(it->path().string(), 16u << 20));
        std::string file;
        while (std::getline(files, file))
            if (endsWith(file, ".desktop") && file.find("/applications/") != std::string::npos)
                owners.emplace(file, name);
    }
    return owners;
}

// The program an Exec line starts: its first word, unquoted.
std::string executableOf(const std::string &exec)
{
    std::string program;
    size_t at = exec.find_first_not_of(" \t");
    if (at == std::string::npos)
        return program;
    if (exec[at] == '"') {
        for (++at; at < exec.size() && exec[at] != '"'; ++at) {
            if (exec[at] == '\\' && at + 1 < exec.size())
                ++at;
            program += exec[at];
        }
        return program;
    }
    return exec.substr(at, exec.find_first_of(" \t", at) - at);
}

struct DesktopEntry
{
    bool application = false;
    bool hidden = false;
    std::string name;
    std::string exec;
};

// The keys of the "[Desktop Entry]" group that an inventory needs; other
// groups (actions), localized names and lines that are not "key=value" are
// skipped.
DesktopEntry readDesktopEntry(const std::string &path)
{
    DesktopEntry entry;
    std::istringstream lines(asset_files::readText(path, 1u << 20));
    std::string line;
    bool inMain = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inMain || equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (key == "Type")
            entry.application = value == "Application";
        else if (key == "Name")
            entry.name = value;
        else if (key == "Exec")
            entry.exec = executableOf(value);
        else if (key == "Hidden")
            entry.hidden = value == "true";
    }
    return entry;
}

} // namespace

void CYNX2ApplicationCollectorX::storeInstalledPackages() const
{
    for (const Package &package : installedPackages())
        storeRecord(package.name, package.version.empty() ? dateOf(installTime(package.name)) : package.version,
                    std::string(), package.name);
}

std::vector<std::string> CYNX2ApplicationCollectorX::desktopEntryFolders()
{
    // The data folders in their order of precedence; the environment's list
    // is that of whoever started the collector, the default that of the
    // desktop standard.
    std::string dirs;
    if (const char *env = std::getenv("XDG_DATA_DIRS"))
        dirs = env;
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    std::vector<std::string> folders;
    std::istringstream parts(dirs);
    std::string part;
    while (std::getline(parts, part, ':')) {
        while (part.size() > 1 && part.back() == '/')
            part.pop_back();
        if (part.empty() || part[0] != '/')
            continue; // relative entries are invalid there
        const std::string folder = part + "/applications";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

void CYNX2ApplicationCollectorX::storeDesktopApplications() const
{
    std::map<std::string, std::string> versions;
    for (const Package &package : installedPackages())
        versions[package.name] = package.version;
    const std::map<std::string, std::string> owners = desktopEntryOwners();

    // An entry's id is its path below the folder with "/" as "-"; the first
    // folder that has an id decides it, as desktops do.
    std::set<std::string> seen;
    for (const std::string &folder : desktopEntryFolders()) {
        const std::string base = CZQSystemRoot::path(folder);
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(base, error), end; !error && it != end;
             it.increment(error)) {
            if (it.depth() > 8) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(error) && endsWith(it->path().filename().string(), ".desktop"))
                files.push_back(it->path());
            if (files.size() >= 20000)
                break;
        }
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path &file : files) {
            std::string id = file.lexically_relative(base).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.insert(id).second)
                continue;
            const DesktopEntry entry = readDesktopEntry(file.string());
            if (!entry.application || entry.hidden || entry.name.empty())
                continue;
            const std::string systemPath = folder + "/" + file.lexically_relative(base).string();
            std::string version;
            const auto owner = owners.find(systemPath);
            if (owner != owners.end()) {
                const auto found = versions.find(owner->second);
                if (found != versions.end())
                    version = found->second;
            }
            if (version.empty())
                version = dateOf(modified(file.string()));
            storeRecord(entry.name, version, entry.exec, entry.name);
        }
    }
}
