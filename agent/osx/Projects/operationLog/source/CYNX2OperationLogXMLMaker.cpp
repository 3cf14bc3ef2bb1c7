#include "CYNX2OperationLogXMLMaker.h"

#include "CYNX2Logger.h"
#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

std::mutex CYNX2OperationLogXMLMaker::sMutex;

namespace {

std::mutex sSourceLock;
CYNX2OperationLogXMLMaker::HeaderSource sHeaderSource;

void logInformation(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void waitForNextWallSecond()
{
    const time_t start = time(nullptr);
    // At most a little over one second: the clock only has to tick once.
    for (int i = 0; i < 25 && time(nullptr) == start; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

CYNX2OperationLogXMLMaker::CYNX2OperationLogXMLMaker(const std::string &type, const std::string &version,
                                                     const std::string &basePath, const char *userName)
    : CYNX2XMLMaker(type, version, basePath), mUserOverride(userName ? userName : "")
{
}

CYNX2OperationLogXMLMaker::~CYNX2OperationLogXMLMaker() = default;

CYNX2OperationLogXMLMaker::Header CYNX2OperationLogXMLMaker::systemHeader(const std::string &userOverride)
{
    Header header;
    header.pcName = CZQSystemPropertyX::getLocalHostName();
    header.userName = userOverride.empty() ? CZQSystemPropertyX::getLoginUserName() : userOverride;
    header.osName = CZQSystemPropertyX::getOSName();
    header.ipv4Address = CZQSystemPropertyX::getCurrentIP();
    return header;
}

void CYNX2OperationLogXMLMaker::setHeaderSource(HeaderSource source)
{
    std::lock_guard<std::mutex> lock(sSourceLock);
    sHeaderSource = std::move(source);
}

bool CYNX2OperationLogXMLMaker::init()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return initOnly();
}

bool CYNX2OperationLogXMLMaker::initOnly()
{
    if (!CYNX2XMLMaker::init())
        return false;
    HeaderSource source;
    {
        std::lock_guard<std::mutex> lock(sSourceLock);
        source = sHeaderSource;
    }
    const Header header = source ? source(mUserOverride) : systemHeader(mUserOverride);
    Poco::XML::Element *element = CYNX2XMLMaker::addXMLElement(HEADER_TAG, "pc_name", header.pcName, nullptr);
    if (element) {
        CYNX2XMLMaker::addXMLElement(HEADER_TAG, "user_name", header.userName, element);
        CYNX2XMLMaker::addXMLElement(HEADER_TAG, "os_name", header.osName, element);
        CYNX2XMLMaker::addXMLElement(HEADER_TAG, "ipv4address", header.ipv4Address, element);
    }
    mDirty = false;
    mCount = 0;
    return true;
}

Poco::XML::Element *CYNX2OperationLogXMLMaker::addXMLElement(const std::string &recordTag, const std::string &fieldTag,
                                                             const std::string &value, Poco::XML::Element *parent)
{
    // A document that could not begin after a save is tried again here; the
    // caller holds sMutex as for every record.
    if (!getDocument() && !initOnly())
        return nullptr;
    Poco::XML::Element *record = CYNX2XMLMaker::addXMLElement(recordTag, fieldTag, value, parent);
    if (record)
        mDirty = true;
    return record;
}

void CYNX2OperationLogXMLMaker::incliment_save()
{
    ++mCount;
    int32_t limit = 100;
    try {
        limit = CYNX2Settings::getCYNX2Settings()->getOperationLogSaveCount();
    } catch (...) {
    }
    if (limit < 100)
        limit = 100;
    // After a failed save the next try waits for another limit's worth of
    // records (or the timer), rather than a write per record on a full disk.
    const uint64_t due = mKeptSince ? mKeptSince + static_cast<uint64_t>(limit) : static_cast<uint64_t>(limit);
    if (mCount >= due) {
        const uint64_t reached = mCount;
        saveXML(true);
        logInformation("log limit over: " + std::to_string(reached));
    }
}

bool CYNX2OperationLogXMLMaker::saveXML(bool locked)
{
    if (locked)
        return saveLocked();
    std::lock_guard<std::mutex> lock(sMutex);
    return saveLocked();
}

bool CYNX2OperationLogXMLMaker::saveLocked()
{
    if (!mDirty)
        return false;
    bool written = CYNX2XMLMaker::saveXML(false);
    if (!written && getLastSaveError() == EEXIST) {
        // Every counter value of this second may be taken: the next second
        // gives a free name, so the records are not lost.
        if (mNextSecondWait)
            mNextSecondWait();
        else
            waitForNextWallSecond();
        written = CYNX2XMLMaker::saveXML(false);
    }
    logInformation(written ? SAVED_TEXT : SAVE_FAILED_TEXT);
    if (!written) {
        const char *why = std::strerror(getLastSaveError());
        // A full disk or a folder gone for a while: the records stay in this
        // document and go out with the next save that can write, up to a
        // bound that keeps a long outage from taking the process's memory.
        if (mCount < kKeptRecordsBound) {
            mKeptSince = mCount;
            logInformation(std::string("[OperationLogU] The records are kept for the next save (") + why + ").");
            return false;
        }
        logInformation("[OperationLogU] ### " + std::to_string(mCount) +
                       " records were dropped: no save could write them (" + why + ").");
    }
    releaseMeAndAppendeds(getDocument());
    mKeptSince = 0;
    initOnly();
    return written;
}
