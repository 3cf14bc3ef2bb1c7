#include "CYNX2ActiveWindowLogX.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2Settings.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CZQDateUtils.h"
#include "CZQSystemGUIX.h"

CZQRunner *CYNX2ActiveWindowLogX::newLogger() { return new CYNX2ActiveWindowLogX(); }

int CYNX2ActiveWindowLogX::run(void *context)
{
    mLife.arm(context);
    std::string path;
    const std::string title = CZQSystemGUIX::findTopMostWindow(path);
    bool changed = false;
    if (!title.empty() && title != mLastTitle)
        changed = true;
    else if (!path.empty() && path != mLastPath)
        changed = true;
    if (!changed)
        return 0;
    mLastTitle = title;
    mLastPath = path;
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return 0;
    Poco::XML::Element *record =
        maker->addXMLElement(ACTIVE_WINDOW_LOG, ACTIVE_WINDOW_LOG_COMMAND, ACTIVE_WINDOW_LOG_COMMAND_SWITCH, nullptr);
    if (!record)
        return 0;
    maker->addXMLElement(ACTIVE_WINDOW_LOG, ACTIVE_WINDOW_LOG_DATE, collected, record);
    maker->addXMLElement(ACTIVE_WINDOW_LOG, ACTIVE_WINDOW_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(ACTIVE_WINDOW_LOG, ACTIVE_WINDOW_LOG_WINDOW, title, record);
    maker->addXMLElement(ACTIVE_WINDOW_LOG, ACTIVE_WINDOW_LOG_APPLICATION, path, record);
    try {
        CYNX2Logger::getCYNX2Logger()->information(std::string(REPORT_ACTIVE_WINDOW) + " title of " +
                                                   std::to_string(title.size()) + " bytes owned by \"" + path + "\"");
    } catch (...) {
    }
    maker->incliment_save();
    return 0;
}

namespace {
bool wanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectActiveWindowOperationLog();
    } catch (...) {
        return false;
    }
}
CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::ActiveWindow, "CollectActiveWindowOperationLog", &wanted,
                                    &CYNX2OperationLoggerAction<CYNX2ActiveWindowLogX>::accessor,
                                    &CYNX2OperationLoggerAction<CYNX2ActiveWindowLogX>::destroy);
} // namespace
