#include "CYNX2AssetXMLMaker.h"

#include "CZQDateUtils.h"
#include "CZQSystemPropertyX.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/Text.h>

CYNX2AssetXMLMaker::~CYNX2AssetXMLMaker() = default;

bool CYNX2AssetXMLMaker::init()
{
    if (!CYNX2XMLMaker::init())
        return false;
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    Poco::XML::Element *header = addXMLElement(ASSET_LOGS_TAG, ASSET_COLLECTED_TIME_TAG, collected, nullptr);
    if (!header)
        return false;
    mCollected = static_cast<Poco::XML::Element *>(header->lastChild());
    addXMLElement(ASSET_LOGS_TAG, ASSET_COLLECTED_DIFTIME_TAG, CZQDateUtils::getUtcDiftimeString(), header);
    addXMLElement(ASSET_LOGS_TAG, ASSET_COLLECTED_USER_TAG, CZQSystemPropertyX::getLoginUserName(), header);
    return true;
}

bool CYNX2AssetXMLMaker::saveXML()
{
    if (mCollected && mCollected->firstChild()) {
        std::string collected;
        CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
        mCollected->firstChild()->setNodeValue(collected);
    }
    return CYNX2XMLMaker::saveXML(false);
}
