#include "CYNX2AssetCollectorMacX.h"

#include "CYNX2ApplicationCollectorX.h"
#include "CYNX2FontCollectorX.h"
#include "CYNX2MemoryProfileParser.h"
#include "CYNX2NetworkProfileParser.h"
#include "CYNX2PlistCollectorX.h"
#include "CYNX2SystemProfileParser.h"
#include "CZQAdobeAppCollector.h"
#include "CZQNICInfoX.h"
#include "CZQSAMCollector.h"
#include "CZQStorageInfoX.h"
#include "CZQSystemPropertyX.h"
#include "CZQSystemRoot.h"
#include "CZQVolumeInfoX.h"

#include <fontconfig/fontconfig.h>

#include <cstdio>

namespace {

constexpr const char *kComputers = "ynx2_asset_computers";
constexpr const char *kOperatingSystems = "ynx2_asset_operatingsystems";
constexpr const char *kCpus = "ynx2_asset_cpus";
constexpr const char *kVolumes = "ynx2_asset_volumes";
constexpr const char *kStorages = "ynx2_asset_strages";
constexpr const char *kAdobeApplications = "ynx2_asset_adobe_applications";

std::vector<std::string> fontconfigFolders()
{
    std::vector<std::string> folders;
    FcConfig *config = FcInitLoadConfig();
    if (!config)
        return folders;
    if (FcStrList *list = FcConfigGetConfigDirs(config)) {
        while (FcChar8 *dir = FcStrListNext(list))
            folders.emplace_back(reinterpret_cast<const char *>(dir));
        FcStrListDone(list);
    }
    FcConfigDestroy(config);
    return folders;
}

} // namespace

CYNX2AssetCollectorMacX::~CYNX2AssetCollectorMacX() = default;

void CYNX2AssetCollectorMacX::collectClients()
{
    CYNX2SystemProfileParser hardware;
    hardware.getSystemProfile(CZQSystemPropertyX::HARDWARE_PROFILE);
    CYNX2SystemProfileParser software;
    software.getSystemProfile(CZQSystemPropertyX::SOFTWARE_PROFILE);
    CYNX2NetworkProfileParser network;
    network.getSystemProfile(CZQSystemPropertyX::NETWORK_PROFILE);
    CYNX2MemoryProfileParser memory;
    memory.getSystemProfile(CZQSystemPropertyX::MEMORY_PROFILE);

    Poco::XML::Element *computer = nullptr;
    const struct
    {
        const CYNX2SystemProfileParser &report;
        const char *key;
        const char *field;
    } computerFields[] = {
        {software, COMPUTER_NAME_KEY, "name"},
        {hardware, COMPUTER_MODEL_KEY, "type"},
        {hardware, COMPUTER_SERIAL_KEY, "serial"},
    };
    for (const auto &field : computerFields) {
        std::string value;
        if (field.report.findSystemProfile(field.key, value))
            computer = mXMLMaker->addXMLElement(kComputers, field.field, value, computer);
    }

    std::string osName;
    if (software.findSystemProfile(OS_NAME_KEY, osName))
        mXMLMaker->addXMLElement(kOperatingSystems, "name", osName, nullptr);

    CZQNICInfoX nics;
    nics.collectNICInfo();
    network.parseNetworkProfile(nics, mXMLMaker);

    Poco::XML::Element *cpu = nullptr;
    std::string cpuName, cpuSpeed;
    if (hardware.findSystemProfile(CPU_NAME_KEY, cpuName))
        cpu = mXMLMaker->addXMLElement(kCpus, "name", cpuName, nullptr);
    if (hardware.findSystemProfile(CPU_SPEED_KEY, cpuSpeed))
        mXMLMaker->addXMLElement(kCpus, "speed", CYNX2SystemProfileParser::toBaseUnit(cpuSpeed, 1000), cpu);

    memory.parseMemoryProfile(mXMLMaker);

    CZQVolumeInfoX volumes;
    volumes.collectVolumeInfo();
    for (const VolumeInfo &volume : volumes.list()) {
        Poco::XML::Element *record = mXMLMaker->addXMLElement(kVolumes, "name", volume.name, nullptr);
        mXMLMaker->addXMLElement(kVolumes, "system", volume.fileSystem, record);
        mXMLMaker->addXMLElement(kVolumes, "capacity", volume.capacity, record);
        mXMLMaker->addXMLElement(kVolumes, "free", volume.free, record);
    }

    CZQStorageInfoX storages;
    storages.collectStorageInfo();
    for (const StorageInfo &storage : storages.list()) {
        Poco::XML::Element *record = mXMLMaker->addXMLElement(kStorages, "name", storage.model, nullptr);
        mXMLMaker->addXMLElement(kStorages, "transfer", storage.protocol, record);
        mXMLMaker->addXMLElement(kStorages, "type", "", record);
        mXMLMaker->addXMLElement(kStorages, "speed", "", record);
    }
}

void CYNX2AssetCollectorMacX::putAdobeSAM(const CZQSAMCollector &sam)
{
    for (int i = 0; i < sam.getCount(); ++i) {
        const CZQSAMInfo &info = sam.getSAMInfo(i);
        Poco::XML::Element *record = mXMLMaker->addXMLElement(kAdobeApplications, "productname", info.productName, nullptr);
        mXMLMaker->addXMLElement(kAdobeApplications, "serialkey", info.serial, record);
        mXMLMaker->addXMLElement(kAdobeApplications, "is_suite", info.isSuite ? "1" : "0", record);
    }
}

void CYNX2AssetCollectorMacX::putAdobeApp(const CZQAdobeAppCollector &adobe)
{
    const char *tag = CYNX2ApplicationCollectorX::ASSET_APPLICATIONS;
    for (const CZQAdobeAppEntry &entry : adobe.entries()) {
        Poco::XML::Element *record = mXMLMaker->addXMLElement(tag, "productname", entry.productName, nullptr);
        mXMLMaker->addXMLElement(tag, "serialkey", entry.serial, record);
        mXMLMaker->addXMLElement(tag, "name", entry.productName, record);
    }
}

void CYNX2AssetCollectorMacX::collectApplications(bool all)
{
    CZQSAMCollector sam;
    sam.run(nullptr);
    putAdobeSAM(sam);
    CZQAdobeAppCollector adobe;
    adobe.run(nullptr);
    putAdobeApp(adobe);
    CYNX2ApplicationCollectorX applications(sam, mXMLMaker);
    if (all) {
        applications.iterate(std::string());
    } else {
        applications.iterate(CZQSystemRoot::path(APPLICATIONS_DIR));
        // The software Linux installs lives in no application folder: its
        // package database and desktop entries list it.
        applications.storeInstalledPackages();
        applications.storeDesktopApplications();
    }
}

void CYNX2AssetCollectorMacX::collectFixedApplications()
{
    collectApplications(false);
}

void CYNX2AssetCollectorMacX::collectAllApplications()
{
    collectApplications(true);
}

std::vector<std::string> CYNX2AssetCollectorMacX::fixedFontFolders()
{
    char userFonts[256];
    std::snprintf(userFonts, sizeof userFonts, "/Users/%s/Library/Fonts",
                  CZQSystemPropertyX::getLoginUserName().c_str());
    std::vector<std::string> folders = {
        CZQSystemRoot::path(SYSTEM_FONTS_DIR),
        CZQSystemRoot::path(LIB_FONTS_DIR),
        CZQSystemRoot::path(ASSET_FONTS_DIR),
        CZQSystemRoot::path(userFonts),
    };
    // The machine's own font folders exist only outside a test root.
    if (CZQSystemRoot::root().empty())
        for (const std::string &folder : fontconfigFolders())
            folders.push_back(folder);
    return folders;
}

void CYNX2AssetCollectorMacX::collectFixedFonts()
{
    CYNX2FontCollectorX fonts(mXMLMaker);
    fonts.iterate(fixedFontFolders());
}

void CYNX2AssetCollectorMacX::collectAllFonts()
{
    CYNX2FontCollectorX fonts(mXMLMaker);
    fonts.iterate(std::string());
}

void CYNX2AssetCollectorMacX::collectPlist()
{
    CYNX2PlistCollectorX plists(mXMLMaker);
    plists.run(nullptr);
}
