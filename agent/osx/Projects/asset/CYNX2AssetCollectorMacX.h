#pragma once
// The collect operations of this machine: system reports, interfaces,
// volumes and storage; software assets, applications and installed
// packages; fonts; property-list values.
#include "CYNX2AssetCollector.h"

#include <string>
#include <vector>

class CZQAdobeAppCollector;
class CZQSAMCollector;

class CYNX2AssetCollectorMacX : public CYNX2AssetCollector
{
public:
    static constexpr const char *COMPUTER_NAME_KEY = "local_host_name";
    static constexpr const char *COMPUTER_MODEL_KEY = "machine_model";
    static constexpr const char *COMPUTER_SERIAL_KEY = "serial_number";
    static constexpr const char *OS_NAME_KEY = "os_version";
    static constexpr const char *CPU_NAME_KEY = "cpu_type";
    static constexpr const char *CPU_SPEED_KEY = "current_processor_speed";
    static constexpr const char *APPLICATIONS_DIR = "/Applications/";
    static constexpr const char *SYSTEM_FONTS_DIR = "/System/Library/Fonts";
    static constexpr const char *LIB_FONTS_DIR = "/Library/Fonts";
    static constexpr const char *ASSET_FONTS_DIR = "/System/Library/Assets";

    ~CYNX2AssetCollectorMacX() override;

    void collectClients() override;
    void collectFixedApplications() override;
    void collectAllApplications() override;
    void collectFixedFonts() override;
    void collectAllFonts() override;
    void collectPlist() override;

    void putAdobeSAM(const CZQSAMCollector &sam);
    void putAdobeApp(const CZQAdobeAppCollector &adobe);

    // The folders of the fixed font walk, in order: the four of the system
    // (under the system root), then fontconfig's configured font folders
    // when no system root is set.
    static std::vector<std::string> fixedFontFolders();

private:
    void collectApplications(bool all);
};
