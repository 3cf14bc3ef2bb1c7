#include "CYNX2AssetTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2Settings.h"
#include "CYNX2TrustedFolder.h"
#include "CYNX2XMLMaker.h"
#include "CYNX2XMLReader.h"

#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>

#include <cstdio>

CYNX2AssetTimer *CYNX2AssetTimer::newCYNX2AssetTimer(TimerDateList &list)
{
    int delay = 0;
    try {
        delay = CYNX2Settings::getCYNX2Settings()->getAssetOnceDelay();
    } catch (...) {
    }
    if (delay > 0) {
        const std::tm at = localTime(int64_t{delay} * 60);
        std::lock_guard<std::mutex> guard(list.lock);
        list.entries.push_back(TimerDate{IntervalDate{99, 0, at.tm_hour, at.tm_min}, true});
    }
    return new CYNX2AssetTimer(list);
}

CYNX2AssetTimer::CYNX2AssetTimer(TimerDateList &list) : CYNX2DateTimer(list) {}

CYNX2AssetTimer::~CYNX2AssetTimer() = default;

std::string CYNX2AssetTimer::runtimeFile()
{
    return CYNX2Settings::getConfDir() + RUNTIME_FILE;
}

int CYNX2AssetTimer::fireTask(int)
{
    CYNX2AgentLog::information("[Asset] fireTask");
    const std::string dir = CYNX2Settings::getPluginDir();
    std::string problem;
    if (!CYNX2TrustedFolder::check(dir, problem)) {
        CYNX2AgentLog::error("[Asset] The plug-in folder " + dir + " is refused: " + problem + ".");
        CYNX2AgentLog::error("[Asset] Can NOT launched.");
        return 0;
    }
    if (CYNX2ChildProcessX::launchAsChild(dir, ASSET_PLUGIN_FILE_NAME) < 0) {
        CYNX2AgentLog::error("[Asset] Can NOT launched.");
        return 0;
    }
    CYNX2AgentLog::information("[Asset] Launched.");
    const std::tm now = localTime();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    setLastAssetTime(text);
    return 0;
}

bool CYNX2AssetTimer::setLastAssetTime(const std::string &time)
{
    try {
        CYNX2XMLMaker maker("assetRunTime", "1.0", runtimeFile());
        if (!maker.init() || !maker.addXMLElement1(AGENT_RT_LASTASSET, time, nullptr))
            return false;
        return maker.saveXML(true);
    } catch (...) {
        return false;
    }
}

std::string CYNX2AssetTimer::getLastAssetTime()
{
    try {
        CYNX2XMLReader reader(runtimeFile(), AGENT_RT_LASTASSET);
        Poco::XML::Document *document = reader.getDocument();
        Poco::XML::NodeList *elements = reader.getElements();
        if (!document || !elements)
            return std::string();
        Poco::XML::Element *root = document->documentElement();
        if (!root || root->nodeName() != "ynx2")
            return std::string();
        for (unsigned long i = 0; i < elements->length(); ++i) {
            Poco::XML::Node *node = elements->item(i);
            if (node->parentNode() == root)
                return node->innerText();
        }
    } catch (...) {
    }
    return std::string();
}
