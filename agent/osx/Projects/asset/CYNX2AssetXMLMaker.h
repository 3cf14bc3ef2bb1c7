#pragma once
// The asset document: root "ynx2" (ver "1.4", type "asset") whose first
// record is the header "ynx2_asset_logs" (collected in UTC, utc_diftime,
// user_name), stamped when the document is begun.
#include "CYNX2XMLMaker.h"

class CYNX2AssetXMLMaker : public CYNX2XMLMaker
{
public:
    static constexpr const char *DOC_TYPE = "asset";
    static constexpr const char *DOC_VERSION = "1.4";
    static constexpr const char *ASSET_LOGS_TAG = "ynx2_asset_logs";
    static constexpr const char *ASSET_COLLECTED_TIME_TAG = "collected";
    static constexpr const char *ASSET_COLLECTED_DIFTIME_TAG = "utc_diftime";
    static constexpr const char *ASSET_COLLECTED_USER_TAG = "user_name";

    using CYNX2XMLMaker::CYNX2XMLMaker;
    ~CYNX2AssetXMLMaker() override;

    bool init() override;
    using CYNX2XMLMaker::saveXML;
    // Sets "collected" to the current time, then saves under a new stamped name.
    virtual bool saveXML();

private:
    Poco::XML::Element *mCollected = nullptr;
};
