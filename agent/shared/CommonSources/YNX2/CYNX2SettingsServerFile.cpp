// Reading the manager server's settings (setting.conf) into the model.
#include "CYNX2Settings.h"
#include "CYNX2SettingsWalk.h"
#include "CYNX2XMLReader.h"
#include "YNX2DeviceControl.h"

#include <Poco/Exception.h>


#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int32_t readInt(const std::string &text) { return CYNX2Settings::readInt(text); }

// "yyyymmdd hh:mm", local time, to seconds since 1970.
struct limitDateTime
{
    static int64_t timeToValue(const std::string &text)
    {
        std::tm tm{};
        tm.tm_isdst = -1;
        std::sscanf(text.c_str(), "%04d%02d%02d %02d:%02d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min);
        if (tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31) {
            tm = std::tm{};
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<int64_t>(std::mktime(&tm));
    }
};

constexpr size_t kDateTimeLength = 14;

// One schedule entry in the making: the record and which of its four
// elements have been seen since the last complete entry.
struct ScheduleBuilder
{
    IntervalDate record;
    bool type = false, date = false, week = false, time = false;

    void setType(const std::string &value)
    {
        record.type = readInt(value);
        type = true;
    }
    void setDate(const std::string &value)
    {
        if (int v = readInt(value); v > 0)
            record.day = v;
        date = true;
    }
    void setWeek(const std::string &value)
    {
        if (int v = readInt(value); v > 0)
            record.day = v;
        week = true;
    }
    void setTime(const std::string &value)
    {
        // "0930": 9:30; a part that does not read keeps its earlier value.
        std::sscanf(value.c_str(), "%02d%02d", &record.hour, &record.minute);
        time = true;
    }
    // Appends the record once all four were seen; the record keeps its values
    // so that a later entry carries over what it does not set.
    void completeInto(std::list<IntervalDate> &schedule)
    {
        if (type && date && week && time) {
            schedule.push_back(record);
            type = date = week = time = false;
        }
    }
};

bool isTag(const Poco::XML::Node *node, const char *tag)
{
    return node->nodeType() == Poco::XML::Node::ELEMENT_NODE && node->nodeName() == tag;
}

// A kind-1 white-list entry from a device_white_serial element.
void readSerialEntry(Poco::XML::Node *element, std::list<CYNX2DeviceWhiteItem> &list)
{
    using namespace YNX2_DEVICE_CONTROL;
    CYNX2DeviceWhiteItem entry;
    bool childSeen = false;
    CYNX2SettingsWalk walk(element);
    while (Poco::XML::Node *node = walk.nextElement()) {
        if (isTag(node, WHITE_LIST_SERIAL_NO)) {
            entry.serialNumber = walk.value();
        } else if (isTag(node, WHITE_LIST_SERIAL_VENDOR)) {
            entry.vendorID = walk.value();
        } else if (isTag(node, WHITE_LIST_SERIAL_PRODUCT)) {
            entry.productID = walk.value();
        } else if (isTag(node, WHITE_LIST_SERIAL_START) || isTag(node, WHITE_LIST_SERIAL_END)) {
            std::string text = walk.value();
            int64_t value = text.size() == kDateTimeLength ? limitDateTime::timeToValue(text) : -1;
            (isTag(node, WHITE_LIST_SERIAL_START) ? entry.startTime : entry.endTime) = value;
        } else {
            continue;
        }
        childSeen = true;
    }
    const int64_t start = entry.startTime, end = entry.endTime;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const bool always = start == 0 && end == 0;
    const bool current = start != 0 && start != -1 && end != 0 && end != -1 && start <= now && end > now;
    if (childSeen && (always || current)) {
        entry.kind = CYNX2DeviceWhiteItem::BY_SERIAL;
        list.push_back(entry);
    }
}

// A plist collection entry from a general_get_plist element.
void readPlistEntry(Poco::XML::Node *element, std::list<CYNX2collectPlist> &list)
{
    CYNX2collectPlist entry;
    bool wanted = false;
    CYNX2SettingsWalk walk(element);
    while (Poco::XML::Node *node = walk.nextElement()) {
        if (isTag(node, CYNX2Settings::GETPLIST_FLAG))
            wanted = readInt(walk.value()) != 0;
        else if (isTag(node, CYNX2Settings::GETPLIST_PATH))
            entry.plistPath = walk.value();
        else if (isTag(node, CYNX2Settings::GETPLIST_KEY))
            entry.plistKey = walk.value();
    }
    if (wanted)
        list.push_back(entry);
}

} // namespace

int32_t CYNX2Settings::readInt(const std::string &text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int32_t>(value);
}

bool CYNX2Settings::extractSettings()
{
    using namespace YNX2_DEVICE_CONTROL;
    const std::string path = getSettingConfPath();
    beginFile(path);
    // The manager's next settings replace the file; until then the agent
    // runs on what it has (its built-in values at a start).
    const char *meanwhile = mLoaded ? "; the settings read before stay until the manager sends new ones"
                                    : "; the agent runs on its built-in settings until the manager sends new ones";
    try {
        CYNX2XMLReader reader(path, SETTING_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root) {
            note(path, path + " is not a <" + SETTING_ROOT_TAG + "> document" + meanwhile);
            return true;
        }

        struct IntField {
            const char *tag;
            int32_t *field;
        };
        const IntField ints[] = {
            {INTERVAL_SEC_TAG, &mIntervalSec},        {ASSET_INFO_TYPE_TAG, &mAssetInfoType},
            {SEND_INTERVAL_TAG, &mSendInterval},      {SEND_CAPACITY_TAG, &mSendCapacity},
            {FDD_DEVICE_STATUS_KEY, &mFddStatus},     {CD_DVD_DEVICE_STATUS_KEY, &mCdDvdStatus},
            {EXTERNAL_DEVICE_STATUS_KEY, &mOtherStatus},
        };
        struct FlagField {
            const char *tag;
            bool *field;
        };
        const FlagField flags[] = {
            {AUTO_UPDATE_TAG, &mAutoUpdate},
            {COLLECT_ASSETS_TAG, &mCollectAssets},
            {OPERATION_LOG_TAG, &mCollectOperationLog},
            {FILE_OPR_LOG_TAG, &mFileOperationLog},
            {ACTIVE_WINDOW_OPR_LOG_TAG, &mActiveWindowOperationLog},
            {APPLICATION_OPR_LOG_TAG, &mApplicationOperationLog},
            {SYSTEM_OPR_LOG_TAG, &mSystemOperationLog},
            {PRINT_OPR_LOG_TAG, &mPrintOperationLog},
            {AGENT_OPR_LOG_TAG, &mAgentOperationLog},
            {WEB_OPR_LOG_TAG, &mWebOperationLog},
            {CLIPBOARD_OPR_LOG_TAG, &mClipboardOperationLog},
            {DEVICE_CONTROL_STATUS_KEY, &mDeviceControl},
        };

        ScheduleBuilder asset, update;
        CYNX2SettingsWalk walk(root);
        while (Poco::XML::Node *node = walk.nextElement()) {
            const std::string &name = node->nodeName();
            bool done = false;
            for (const IntField &f : ints) {
                if (name == f.tag) {
                    *f.field = readIntNoted(path, f.tag, walk.value());
                    // The device states the tool knows: 0 free, 1 read only, 2 prohibited.
                    const bool state = f.field == &mCdDvdStatus || f.field == &mOtherStatus;
                    if (state && (*f.field < 0 || *f.field > 2))
                        note(path, path + ": " + f.tag + " " + std::to_string(*f.field) +
                                       " is not 0, 1 or 2; it is passed on as it is");
                    done = true;
                    break;
                }
            }
            for (const FlagField &f : flags) {
                if (!done && name == f.tag) {
                    *f.field = readIntNoted(path, f.tag, walk.value()) != 0;
                    done = true;
                    break;
                }
            }
            if (done) {
            } else if (name == ASSET_DATE_TYPE_TAG) {
                asset.setType(walk.value());
            } else if (name == ASSET_DAY_TAG) {
                asset.setDate(walk.value());
            } else if (name == ASSET_DAY_OF_WEEK_TAG) {
                asset.setWeek(walk.value());
            } else if (name == ASSET_TIME_TAG) {
                asset.setTime(walk.value());
            } else if (name == UPDATE_DATE_TYPE_TAG) {
                update.setType(walk.value());
            } else if (name == UPDATE_DAY_TAG) {
                update.setDate(walk.value());
            } else if (name == UPDATE_DAY_OF_WEEK_TAG) {
                update.setWeek(walk.value());
            } else if (name == UPDATE_TIME_TAG) {
                update.setTime(walk.value());
            } else if (name == WHITE_LIST_SERIAL) {
                readSerialEntry(node, mWhiteLists);
            } else if (name == WHITE_LIST_DEVNAME) {
                mWhiteLists.emplace_back(walk.value());
            } else if (name == WHITE_LIST_TIME) {
                std::string text = walk.value();
                if (text.size() == kDateTimeLength) {
                    int64_t limit = limitDateTime::timeToValue(text);
                    if (limit > 0 && limit > static_cast<int64_t>(std::time(nullptr))) {
                        CYNX2DeviceWhiteItem entry;
                        entry.kind = CYNX2DeviceWhiteItem::SUSPEND_UNTIL;
                        entry.limitTime = limit;
                        mWhiteLists.push_back(entry);
                    }
                }
            } else if (name == GETPLIST) {
                readPlistEntry(node, mPlistKeys);
            }
            asset.completeInto(mAssetDate);
            update.completeInto(mUpdateDate);
        }
        return true;
    } catch (const Poco::Exception &e) {
        note(path, confFileFault(path, e.displayText()) + meanwhile);
        return false;
    } catch (const std::exception &e) {
        note(path, confFileFault(path, e.what()) + meanwhile);
        return false;
    }
}
