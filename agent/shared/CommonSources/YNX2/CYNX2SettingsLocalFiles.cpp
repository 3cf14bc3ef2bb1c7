// Reading the local configuration files (system.conf, environment.conf,
// version.conf, data.conf) into the model.
#include "CYNX2Settings.h"
#include "CYNX2SettingsWalk.h"
#include "CYNX2XMLReader.h"
#include "CZQSystemRoot.h"



namespace {

enum SystemFile { IDS, ENVIRONMENT, VERSION };

} // namespace

bool CYNX2Settings::extractIDs() { return extractSystemFile(CZQSystemRoot::path(ID_FILE), IDS); }
bool CYNX2Settings::extractEnvironments() { return extractSystemFile(getEnvironmentFile(), ENVIRONMENT); }
bool CYNX2Settings::extractVersions() { return extractSystemFile(CZQSystemRoot::path(VERSION_FILE), VERSION); }

// Each file's step looks only for the elements of its own file.
bool CYNX2Settings::extractSystemFile(const std::string &path, int which)
{
    try {
        CYNX2XMLReader reader(path, SYSTEM_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root)
            return true;
        CYNX2SettingsWalk walk(root);
        while (Poco::XML::Node *node = walk.nextElement()) {
            const std::string &name = node->nodeName();
            if (which == IDS && name == COMPUTER_ID_TAG)
                mComputerID = walk.value();
            else if (which == IDS && name == AGENT_ID_TAG)
                mAgentID = walk.value();
            else if (which == ENVIRONMENT && name == SERVER_ADDRESS_TAG)
                mServerAddress = walk.value();
            else if (which == ENVIRONMENT && name == SERVER_PORT_TAG)
                mServerPort = readInt(walk.value());
            else if (which == VERSION && name == AGENT_VERSION_TAG)
                mAgentVersion = walk.value();
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool CYNX2Settings::extractInternalData()
{
    mAssetStartDelay = 0;
    mDeliveryStartDelay = 5;
    mPrintlogInterval = 10;
    mSafarilogInterval = 10;
    mHttpHeadDump = false;
    mHttpBodyDump = false;
    mLogLevel = "information";

    try {
        CYNX2XMLReader reader(getDataConfPath(), SETTING_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root)
            return true;
        CYNX2SettingsWalk walk(root);
        while (Poco::XML::Node *node = walk.nextElement()) {
            const std::string &name = node->nodeName();
            if (name == AGENT_DATA_SEND_ASSET) {
                mSendAsset = readInt(walk.value()) == 1;
            } else if (name == AGENT_DATA_SEND_OPR_LOG) {
                mSendOprLog = readInt(walk.value()) == 1;
            } else if (name == AGENT_DATA_OPRATION_LOG_SAVE_TIMER) {
                mOperationLogSaveTimer = readInt(walk.value());
            } else if (name == AGENT_DATA_OPRATION_LOG_SAVE_COUNT) {
                int32_t count = readInt(walk.value());
                mOperationLogSaveCount = count < 100 ? 100 : count;
            } else if (name == AGENT_DATA_LOG_LEVEL) {
                mLogLevel = walk.value();
            } else if (name == AGENT_DATA_ASSET_START_DELAY) {
                int32_t delay = readInt(walk.value());
                mAssetStartDelay = delay != 0 && delay < 6 ? 5 : delay;
            } else if (name == AGENT_DATA_DELIVERY_START_DELAY) {
                int32_t delay = readInt(walk.value());
                mDeliveryStartDelay = delay < 5 ? 5 : delay;
            } else if (name == AGENT_DATA_PRINTLOG_INTERVAL) {
                int32_t interval = readInt(walk.value());
                mPrintlogInterval = interval < 5 ? 5 : interval;
            } else if (name == AGENT_DATA_SAFARILOG_INTERVAL) {
                int32_t interval = readInt(walk.value());
                mSafarilogInterval = interval < 5 ? 5 : interval;
            } else if (name == AGENT_DATA_HTTP_HEAD_DUMP) {
                mHttpHeadDump = walk.value() == "ON";
            } else if (name == AGENT_DATA_HTTP_BODY_DUMP) {
                mHttpBodyDump = walk.value() == "ON";
            }
        }
    } catch (...) {
        // Missing or malformed: what the agent does without local tuning.
        mSendAsset = true;
        mSendOprLog = true;
        mOperationLogSaveTimer = 60;
        mOperationLogSaveCount = 2000;
        mAssetStartDelay = 0;
        mLogLevel = "information";
    }
    return true;
}
