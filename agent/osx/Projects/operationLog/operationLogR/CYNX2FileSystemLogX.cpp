#include "CYNX2FileSystemLogX.h"

#include "CFSEventEncoder.h"
#include "CYNX2ClipboardFilesX.h"
#include "CYNX2FSEventSource.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogIgnoreDirectory.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2Settings.h"
#include "CZQClock.h"
#include "CZQDateUtils.h"
#include "CZQSystemPropertyX.h"
#include "CZQThreader.h"

#include <Poco/DOM/Element.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

std::mutex CYNX2FileSystemLogX::sMutex;

namespace {

std::mutex gHomeLock;
std::string gLoginHome;

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void error(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

uint32_t word32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t word16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// At the first "/" from `from` on, `path` continues with "/.Trashes/501/"
// (the fixed id of the volume trash rule).
bool volumeTrash(const std::string &path, size_t from)
{
    const size_t slash = path.find('/', from);
    return slash != std::string::npos && path.compare(slash, 14, "/.Trashes/501/") == 0;
}

bool isFolder(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

CYNX2FileSystemLogX::Ignores::Ignores(const std::list<std::string> &patterns)
{
    mPatterns.reserve(patterns.size());
    for (const std::string &text : patterns) {
        Pattern &pattern = mPatterns.emplace_back();
        pattern.text = text;
        if (!text.empty())
            pattern.compiled = ::regcomp(&pattern.regex, text.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
    }
}

CYNX2FileSystemLogX::Ignores::~Ignores()
{
    for (Pattern &pattern : mPatterns)
        if (pattern.compiled)
            ::regfree(&pattern.regex);
}

bool CYNX2FileSystemLogX::Ignores::matches(const std::string &path) const
{
    for (const Pattern &pattern : mPatterns) {
        if (pattern.text.empty() || path.find(pattern.text) != std::string::npos || strmatch(pattern.text, path))
            return true;
        if (pattern.compiled && ::regexec(&pattern.regex, path.c_str(), 0, nullptr, 0) == 0)
            return true;
    }
    return false;
}

bool CYNX2FileSystemLogX::strmatch(const std::string &pattern, const std::string &text)
{
    // Greedy matching with one backtrack point: the last "*" seen.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || std::toupper(static_cast<unsigned char>(pattern[p])) ==
                                             std::toupper(static_cast<unsigned char>(text[t])))) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool CYNX2FileSystemLogX::isTrash(const std::string &path, const std::string &home)
{
    static const char *const data = "/System/Volumes/Data";
    if (!home.empty() && startsWith(path, home + "/.Trash"))
        return true;
    if (startsWith(path, "/.Trashes/"))
        return true;
    if (startsWith(path, "/Volumes/") && volumeTrash(path, 9))
        return true;
    if (startsWith(path, data) && volumeTrash(path, 20))
        return true;
    if (!home.empty() && startsWith(path, home + "/Library/Mobile Documents/") &&
        path.find("/.Trash/") != std::string::npos)
        return true;
    return !home.empty() && startsWith(path, data + home + "/.Trash");
}

void CYNX2FileSystemLogX::setLoginHome(const std::string &home)
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    gLoginHome = home;
}

std::string CYNX2FileSystemLogX::loginHome()
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    return gLoginHome;
}

bool CYNX2CopySourceDetectorX::isConformName(const std::string &copied, const std::string &created)
{
    if (isFolder(copied) != isFolder(created))
        return false;
    std::string copiedName = nameOf(copied);
    if (const size_t dot = copiedName.rfind('.'); dot != std::string::npos)
        copiedName.erase(dot);
    const std::string createdName = nameOf(created);
    const size_t n = std::min(copiedName.size(), createdName.size());
    return copiedName.compare(0, n, createdName, 0, n) == 0;
}

CZQRunner *CYNX2FileSystemLogX::newLogger()
{
    return new CYNX2FileSystemLogX(CYNX2FSEventSource::newPlatformSource());
}

CYNX2FileSystemLogX::CYNX2FileSystemLogX(std::unique_ptr<CYNX2FSEventSource> source)
    : mSource(std::move(source)),
      mIgnoreList(std::make_unique<CYNX2OperationLogIgnoreDirectory>(CYNX2Settings::getOperationLogTargetFile())),
      mFinderCopiesOnly(!CZQSystemPropertyX::is1010orLater())
{
}

CYNX2FileSystemLogX::~CYNX2FileSystemLogX() = default;

void CYNX2FileSystemLogX::setIgnoreFile(const std::string &path)
{
    mIgnoreList = std::make_unique<CYNX2OperationLogIgnoreDirectory>(path);
}

int64_t CYNX2FileSystemLogX::now() const
{
    return (mClock ? *mClock : CZQClock::system()).now();
}

int CYNX2FileSystemLogX::run(void *context)
{
    auto *threader = static_cast<CZQThreader *>(context);
    int result = 0;
    try {
        if (!mSource)
            result = -1;
        else if ((result = mSource->open()) >= 0) {
            result = 0;
            std::vector<char> buffer(READ_SIZE);
            while (!threader || threader->isContinue()) {
                const ssize_t n = mSource->read(buffer.data(), buffer.size(), 200);
                if (n > 0)
                    processFSE(buffer.data(), static_cast<size_t>(n));
                if (!threader)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            mSource->close();
        }
    } catch (...) {
        result = 101;
    }
    if (threader)
        threader->stop();
    return result;
}

void CYNX2FileSystemLogX::processFSE(const char *bytes, size_t count)
{
    std::lock_guard<std::mutex> lock(sMutex);
    const Ignores ignores(mIgnoreList->extractIgnores(loginHome()));
    mIgnores = &ignores;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes);
    size_t offset = 0;
    while (offset < count) {
        if (count - offset < 4)
            break;
        const uint32_t typeWord = word32(data + offset);
        if (typeWord == fse::DROPPED) {
            offset += fse::DROPPED_SIZE;
            continue;
        }
        const uint32_t type = typeWord & 0xFFF;
        if (type > fse::XATTR_REMOVED || count - offset < 8)
            break;
        std::string date;
        CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, date);
        offset += 8;
        std::vector<std::string> paths;
        std::string processName;
        bool complete = false;
        while (offset + 2 <= count) {
            const uint16_t argType = word16(data + offset);
            if (argType == fse::ARG_DONE) {
                offset += 2;
                complete = true;
                break;
            }
            if (count - offset < 4)
                break;
            const uint16_t length = word16(data + offset + 2);
            if (count - offset - 4 < length) {
                offset = count;
                break;
            }
            if (argType == fse::ARG_STRING) {
                const char *text = reinterpret_cast<const char *>(data + offset + 4);
                paths.emplace_back(text, strnlen(text, length));
            } else if (argType == fse::ARG_PROCESS_NAME) {
                const char *text = reinterpret_cast<const char *>(data + offset + 4);
                processName.assign(text, strnlen(text, length));
            }
            offset += 4 + size_t(length);
        }
        if (!complete)
            break; // cut off by the end of the read
        outputFSE(type, paths, date, processName);
    }
    mIgnores = nullptr;
}

void CYNX2FileSystemLogX::outputFSE(uint32_t type, const std::vector<std::string> &paths, const std::string &date,
                                    const std::string &processName)
{
    const std::string first = paths.size() > 0 ? paths[0] : std::string();
    const std::string second = paths.size() > 1 ? paths[1] : std::string();
    // The spool holds this program's own documents: recording their writes
    // would make every save the cause of the next one.
    // Never destroyed: the logger's detached thread may still be in a read
    // while the process exits.
    static const std::string &spool = *new std::string(CYNX2Settings::getSpoolDir());
    if (!spool.empty() && startsWith(first, spool) && (second.empty() || startsWith(second, spool)))
        return;
    auto ignored = [&](const std::string &path) { return mIgnores && mIgnores->matches(path); };
    switch (type) {
    case fse::CREATE_FILE:
    case fse::STAT_CHANGED:
    case fse::CONTENT_MODIFIED:
    case fse::FINDER_INFO_CHANGED:
    case fse::CREATE_DIR:
    case fse::CHOWN:
    case fse::XATTR_MODIFIED:
    case fse::XATTR_REMOVED: {
        if ((type == fse::CREATE_FILE || type == fse::CREATE_DIR) && !ignored(first))
            addAsXML(FS_LOG_COMMAND_CREATE, date, first, std::string());
        // Older systems told copies only from the Finder. Every system the
        // version test sees counts as newer, so this stays open.
        if (mFinderCopiesOnly && processName != "Finder")
            break;
        std::string source;
        bool folder = false;
        if (isCopy(type, first, source, folder) && (!ignored(first) || !ignored(source))) {
            addAsXML(FS_LOG_COMMAND_COPY, date, source, first);
            if (folder)
                addFolderContents(date, source, first);
            std::string line = "Copy log.\n\tfrom \"" + source + "\"\n\tto \"" + first + "\"";
            if (line.size() > 511)
                line.resize(511);
            info(line);
        }
        break;
    }
    case fse::DELETE:
        if (!ignored(first))
            addAsXML(isTrash(first, loginHome()) ? FS_LOG_COMMAND_EMPTY_TRASH : FS_LOG_COMMAND_DELETE, date, first,
                     std::string());
        break;
    case fse::RENAME: {
        if (ignored(first) && ignored(second))
            break;
        const char *command = folderOf(first) == folderOf(second) ? FS_LOG_COMMAND_RENAME
                              : isTrash(second, loginHome())     ? FS_LOG_COMMAND_MOVE_TO_TRASH
                                                                 : FS_LOG_COMMAND_MOVE;
        addAsXML(command, date, first, second);
        break;
    }
    default:
        break;
    }
}

void CYNX2FileSystemLogX::pruneCandidates(int64_t now)
{
    while (!mCandidates.empty() &&
           (mCandidates.size() > CANDIDATE_MAX_COUNT || now - mCandidates.front().time > CANDIDATE_MAX_AGE))
        mCandidates.pop_front();
}

bool CYNX2FileSystemLogX::isCopy(uint32_t type, const std::string &path, std::string &source, bool &folder)
{
    const int64_t time = now();
    if (type == fse::CREATE_FILE || type == fse::CREATE_DIR) {
        mCandidates.push_back({time, type == fse::CREATE_FILE ? -5 : -6, path});
        pruneCandidates(time);
        return false;
    }
    if (type != fse::FINDER_INFO_CHANGED && type != fse::CHOWN)
        return false;
    pruneCandidates(time);
    for (auto it = mCandidates.begin(); it != mCandidates.end();) {
        if (it->path != path) {
            ++it;
            continue;
        }
        const std::list<std::string> listed = CYNX2ClipboardFilesX::getCopiedFiles();
        for (const std::string &entry : listed) {
            if (CYNX2CopySourceDetectorX::isConformName(entry, path)) {
                source = entry;
                folder = it->kind == -6;
                CYNX2ClipboardFilesX::eraseCopiedFiles(entry);
                mCandidates.erase(it);
                return true;
            }
        }
        it = mCandidates.erase(it);
    }
    return false;
}

void CYNX2FileSystemLogX::addFolderContents(const std::string &date, const std::string &source,
                                            const std::string &target)
{
    namespace fs = std::filesystem;
    std::vector<std::string> parts;
    std::error_code error;
    fs::recursive_directory_iterator it(source, fs::directory_options::none, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        if (parts.size() >= FOLDER_MAX_ITEMS)
            break;
        parts.push_back(it->path().string().substr(source.size()));
        // Links are items of their own, never walked into; depth is bounded.
        if (it.depth() >= FOLDER_MAX_DEPTH - 1)
            it.disable_recursion_pending();
    }
    for (const std::string &part : parts)
        addAsXML(FS_LOG_COMMAND_COPY, date, source + part, target + part);
}

void CYNX2FileSystemLogX::addAsXML(const std::string &command, const std::string &date, const std::string &source,
                                   const std::string &target)
{
    info("[OperationLogR][FileOpe " + command + "src:" + source + ". dist:" + target);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker) {
        error(std::string("   ### CYNX2FileSystemLogX::addAsXML xmlMaker is null! TAG=") + command);
        return;
    }
    Poco::XML::Element *record = maker->addXMLElement(FS_LOG_TAG, FS_LOG_COMMAND_TAG, command, nullptr);
    if (!record)
        return;
    maker->addXMLElement(FS_LOG_TAG, FS_LOG_DATE_TAG, date, record);
    maker->addXMLElement(FS_LOG_TAG, FS_LOG_DIFTIME_TAG, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(FS_LOG_TAG, FS_LOG_SOURCE_PATH_TAG, source, record);
    maker->addXMLElement(FS_LOG_TAG, FS_LOG_TARGET_PATH_TAG, target, record);
    maker->incliment_save();
}
