// Reading the local configuration files (system.conf, environment.conf,
// version.conf, data.conf) into the model.
#include "CYNX2Settings.h"
#include "CYNX2SettingsWalk.h"
#include "CYNX2XMLReader.h"
#include "CZQSystemRoot.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <sys/stat.h>

namespace {

enum SystemFile { IDS, ENVIRONMENT, VERSION };

} // namespace

bool CYNX2Settings::extractIDs() { return extractSystemFile(CZQSystemRoot::path(ID_FILE), IDS); }
bool CYNX2Settings::extractEnvironments() { return extractSystemFile(getEnvironmentFile(), ENVIRONMENT); }
bool CYNX2Settings::extractVersions() { return extractSystemFile(CZQSystemRoot::path(VERSION_FILE), VERSION); }

namespace {

// A number as the files write one: optional blanks and sign, then digits.
bool isPlainNumber(const std::string &text)
{
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos)
        return false;
    if (text[i] == '-' || text[i] == '+')
        ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i > digits && text.find_first_not_of(" \t\r\n", i) == std::string::npos;
}

std::string quoted(const std::string &text)
{
    std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return "\"" + shown + "\"";
}

} // namespace

int32_t CYNX2Settings::readIntNoted(const std::string &path, const char *key, const std::string &text)
{
    const int32_t value = readInt(text);
    if (!isPlainNumber(text))
        note(path, path + ": " + key + " " + quoted(text) + " is not a number; " + std::to_string(value) + " is used");
    return value;
}

// Each file's step looks only for the elements of its own file.
bool CYNX2Settings::extractSystemFile(const std::string &path, int which)
{
    beginFile(path);
    const char *without = which == IDS ? "the computer's identity" : which == VERSION ? "its version" : "";
    auto fault = [&](const std::string &what) {
        if (which == ENVIRONMENT) {
            // As the package writes it before an administrator sets one.
            mServerAddress.clear();
            mServerPort = 0;
            note(path, what + "; the agent runs without a server");
        } else if (!mLoaded) {
            note(path, what + "; the agent cannot start without " + without);
        } else {
            note(path, what + "; what was read before stays");
        }
        return false;
    };
    try {
        CYNX2XMLReader reader(path, SYSTEM_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root)
            return fault(path + " is not a <" + SYSTEM_ROOT_TAG + "> document");
        CYNX2SettingsWalk walk(root);
        while (Poco::XML::Node *node = walk.nextElement()) {
            const std::string &name = node->nodeName();
            if (which == IDS && name == COMPUTER_ID_TAG)
                mComputerID = walk.value();
            else if (which == IDS && name == AGENT_ID_TAG)
                mAgentID = walk.value();
            else if (which == ENVIRONMENT && name == SERVER_ADDRESS_TAG)
                mServerAddress = walk.value();
            else if (which == ENVIRONMENT && name == SERVER_PORT_TAG) {
                const std::string text = walk.value();
                mServerPort = readIntNoted(path, SERVER_PORT_TAG, text);
                if (isPlainNumber(text) && (mServerPort < 1 || mServerPort > 65535))
                    note(path, path + ": " + SERVER_PORT_TAG + " " + quoted(text) + " is not a port; " +
                                   std::to_string(mServerPort) + " is used");
            } else if (which == VERSION && name == AGENT_VERSION_TAG)
                mAgentVersion = walk.value();
        }
        return true;
    } catch (const Poco::Exception &e) {
        return fault(confFileFault(path, e.displayText()));
    } catch (const std::exception &e) {
        return fault(confFileFault(path, e.what()));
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

    const std::string path = getDataConfPath();
    beginFile(path);
    // A value below what the agent can work with is raised, and said so.
    auto atLeast = [&](const char *key, const std::string &text, int32_t least, int32_t raised) {
        const int32_t value = readIntNoted(path, key, text);
        if (value >= least)
            return value;
        note(path, path + ": " + key + " " + quoted(text) + " is below " + std::to_string(least) + "; " +
                       std::to_string(raised) + " is used");
        return raised;
    };
    auto onOff = [&](const char *key, const std::string &text) {
        const int32_t value = readInt(text);
        if (!isPlainNumber(text) || (value != 0 && value != 1))
            note(path, path + ": " + key + " " + quoted(text) + " is not 0 or 1; " + (value == 1 ? "1" : "0") +
                           " is used");
        return value == 1;
    };
    auto dump = [&](const char *key, const std::string &text) {
        if (text != "ON" && text != "OFF" && !text.empty())
            note(path, path + ": " + key + " " + quoted(text) + " is not ON or OFF; OFF is used");
        return text == "ON";
    };
    auto unreadable = [&](const std::string &what) {
        // What the agent does without local tuning.
        mSendAsset = true;
        mSendOprLog = true;
        mOperationLogSaveTimer = 60;
        mOperationLogSaveCount = 2000;
        mAssetStartDelay = 0;
        mLogLevel = "information";
        note(path, what + "; the built-in values are used");
    };

    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        // The file is optional: no file is no fault.
        unreadable(std::string());
        mNotes[path].clear();
        return true;
    }
    try {
        CYNX2XMLReader reader(path, SETTING_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root) {
            note(path, path + " is not a <" + SETTING_ROOT_TAG + "> document; none of its values is read");
            return true;
        }
        CYNX2SettingsWalk walk(root);
        while (Poco::XML::Node *node = walk.nextElement()) {
            const std::string &name = node->nodeName();
            if (name == AGENT_DATA_SEND_ASSET) {
                mSendAsset = onOff(AGENT_DATA_SEND_ASSET, walk.value());
            } else if (name == AGENT_DATA_SEND_OPR_LOG) {
                mSendOprLog = onOff(AGENT_DATA_SEND_OPR_LOG, walk.value());
            } else if (name == AGENT_DATA_OPRATION_LOG_SAVE_TIMER) {
                mOperationLogSaveTimer = readIntNoted(path, AGENT_DATA_OPRATION_LOG_SAVE_TIMER, walk.value());
            } else if (name == AGENT_DATA_OPRATION_LOG_SAVE_COUNT) {
                mOperationLogSaveCount = atLeast(AGENT_DATA_OPRATION_LOG_SAVE_COUNT, walk.value(), 100, 100);
            } else if (name == AGENT_DATA_LOG_LEVEL) {
                mLogLevel = walk.value();
            } else if (name == AGENT_DATA_ASSET_START_DELAY) {
                const std::string text = walk.value();
                const int32_t delay = readIntNoted(path, AGENT_DATA_ASSET_START_DELAY, text);
                mAssetStartDelay = delay != 0 && delay < 6 ? 5 : delay;
                if (mAssetStartDelay != delay)
                    note(path, path + ": " + AGENT_DATA_ASSET_START_DELAY + " " + quoted(text) +
                                   " is below 6; 5 is used");
            } else if (name == AGENT_DATA_DELIVERY_START_DELAY) {
                mDeliveryStartDelay = atLeast(AGENT_DATA_DELIVERY_START_DELAY, walk.value(), 5, 5);
            } else if (name == AGENT_DATA_PRINTLOG_INTERVAL) {
                mPrintlogInterval = atLeast(AGENT_DATA_PRINTLOG_INTERVAL, walk.value(), 5, 5);
            } else if (name == AGENT_DATA_SAFARILOG_INTERVAL) {
                mSafarilogInterval = atLeast(AGENT_DATA_SAFARILOG_INTERVAL, walk.value(), 5, 5);
            } else if (name == AGENT_DATA_HTTP_HEAD_DUMP) {
                mHttpHeadDump = dump(AGENT_DATA_HTTP_HEAD_DUMP, walk.value());
            } else if (name == AGENT_DATA_HTTP_BODY_DUMP) {
                mHttpBodyDump = dump(AGENT_DATA_HTTP_BODY_DUMP, walk.value());
            }
        }
    } catch (const Poco::Exception &e) {
        unreadable(confFileFault(path, e.displayText()));
    } catch (const std::exception &e) {
        unreadable(confFileFault(path, e.what()));
    }
    return true;
}
