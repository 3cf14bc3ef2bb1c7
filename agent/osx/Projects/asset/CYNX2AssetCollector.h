#pragma once
// One collection run: begins the asset document, lets the collect
// operations add their records in the document's fixed order, saves it under
// a hidden stamped name in the spool folder and then gives it its final name
// (".assets..." becomes "assets...", never replacing a file), so the daemon
// only ever sees complete documents.
//
// The constructor obtains the settings (CYNX2Settings::getCYNX2Settings),
// which throws when they cannot be loaded. Runs on one thread.
#include "CYNX2AssetXMLMaker.h"
#include "CZQRunner.h"

class CYNX2AssetCollector : public CZQRunner
{
public:
    static constexpr const char *BEGIN_ASSET_COLLECTION = "[Asset] Begin collection.";
    static constexpr const char *END_ASSET_COLLECTION = "[Asset] End collection.";

    CYNX2AssetCollector();
    ~CYNX2AssetCollector() override;

    // 0 once the save was attempted; -1 when the document could not be begun.
    int run(void *unused) override;

    virtual void collectClients() = 0;
    virtual void collectFixedApplications() = 0;
    virtual void collectAllApplications() = 0;
    virtual void collectFixedFonts() = 0;
    virtual void collectAllFonts() = 0;
    virtual void collectPlist() = 0;

    CYNX2AssetXMLMaker &assetMaker() { return mAssetXMLMaker; }
    // The final name of the saved document; empty before a successful run.
    const std::string &finalFileName() const { return mFinalName; }

protected:
    CYNX2AssetXMLMaker mAssetXMLMaker;
    CYNX2XMLMaker *mXMLMaker;

private:
    std::string mFinalName;
};
