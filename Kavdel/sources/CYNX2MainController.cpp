#include "CYNX2MainController.h"

#include "CYNX2Convenience.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2MCXCreator.h"

std::unique_ptr<CYNX2MainController> CYNX2MainController::init()
{
    const int version = CYNX2Convenience::getSystemVersion();
    const char *node = version == 105 ? CYNX2DSObjCHelper::LOCAL_NODE
                       : version == 104 ? CYNX2DSObjCHelper::NETINFO_LOCAL_NODE
                                        : nullptr;
    if (!node)
        return nullptr;
    std::unique_ptr<CYNX2MainController> controller(new CYNX2MainController());
    controller->mVersion = version;
    controller->mNodeName = node;
    controller->mDSHelper = CYNX2DSObjCHelper::initWithPath(node);
    return controller;
}

template <typename Change> void CYNX2MainController::forEachLocalUser(Change change)
{
    if (!mDSHelper)
        return;
    const auto users = CYNX2DSObjCHelper::getUserNames(mNodeName);
    if (!users)
        return;
    for (const std::string &user : *users) {
        if (!mDSHelper->openRecord(user))
            continue;
        if (!mDSHelper->getAttributeValueInOpenedRecord(ORIGINAL_HOME))
            change(*mDSHelper, user);
        mDSHelper->closeRecord();
    }
}

void CYNX2MainController::disableKavdel()
{
    const auto flags = CYNX2MCXCreator::createMCXFlagsXML(0);
    CYNX2DeviceSettings::saveSettings(false, CYNX2DeviceSettings::DCTL_R_W, CYNX2DeviceSettings::DCTL_R_W);
    forEachLocalUser([&](CYNX2DSObjCHelper &record, const std::string &) {
        record.removeAttributeValueInOpenedRecord(CYNX2MCXCreator::MCX_FLAGS);
        if (flags)
            record.addAttributeInOpenedRecord(CYNX2MCXCreator::MCX_FLAGS, *flags);
        record.removeAttributeInOpenedRecord(CYNX2MCXCreator::MCX_SETTINGS);
    });
}

void CYNX2MainController::enableKavdel(int cdDvd, int other)
{
    const auto flags = CYNX2MCXCreator::createMCXFlagsXML(1);
    const auto settings = CYNX2MCXCreator::createMCXSettingsXML(cdDvd, other);
    // Flags that promise settings no record holds would be worse than no
    // change: without the document read back, every record stays as it was.
    if (!flags || !settings)
        return;
    forEachLocalUser([&](CYNX2DSObjCHelper &record, const std::string &user) {
        record.removeAttributeValueInOpenedRecord(CYNX2MCXCreator::MCX_FLAGS);
        record.addAttributeInOpenedRecord(CYNX2MCXCreator::MCX_FLAGS, *flags);
        record.removeAttributeInOpenedRecord(CYNX2MCXCreator::MCX_SETTINGS);
        record.addAttributeInOpenedRecord(CYNX2MCXCreator::MCX_SETTINGS, *settings);
        if (mVersion != 105)
            CYNX2MCXCreator::deployMCXPlist(user);
    });
}
