// The operation-log merge of the send timer: many small operation-log files
// become a few merge documents, written as text line by line.
#include "CYNX2SendTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2Settings.h"
#include "CYNX2XMLReader.h"
#include "CZQCheckedFile.h"
#include "CZQDateUtils.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/Exception.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr const char *kRootTag = "ynx2";
constexpr const char *kHeaderTag = "ynx2_operation_logs";
constexpr const char *kRecordPrefix = "ynx2_operation_";
constexpr const char *kUserNameTag = "user_name";
constexpr size_t kMaxUserPart = 64;
constexpr int32_t kMinLimitKB = 100;

struct LOG_HEAD
{
    std::string name;
    std::string value;
};

std::string directoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

const std::string kWholeEnd = std::string("</") + kRootTag + ">\r\n";

bool endsWhole(const std::string &text)
{
    return text.size() >= kWholeEnd.size() && text.compare(text.size() - kWholeEnd.size(), kWholeEnd.size(), kWholeEnd) == 0;
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A merge document being written. Its lines go to a hidden file beside it
// (hidden names are never listed for sending), which takes the document's
// name only once it ends in its closing root tag and is on disk: a full disk
// or a kill in the middle leaves the document as it was, never cut short.
class MargeDocument
{
public:
    explicit MargeDocument(std::string path)
        : mPath(std::move(path)), mTemp(directoryOf(mPath) + "." + baseName(mPath))
    {
    }
    MargeDocument(const MargeDocument &) = delete;
    MargeDocument &operator=(const MargeDocument &) = delete;

    // Starts the hidden file. A document of the same name that is already
    // whole is carried over without its closing tag, so that records can
    // follow; one that is not whole is moved aside, never appended to.
    bool open(bool &created)
    {
        std::string existing;
        created = true;
        if (::access(mPath.c_str(), F_OK) == 0 || errno != ENOENT) {
            if (CYNX2SendTimer::readStoredFile(mPath, existing, O_RDONLY) && endsWhole(existing)) {
                existing.resize(existing.size() - kWholeEnd.size());
                created = false;
            } else {
                CYNX2SendTimer::keepAside(mPath, "it does not end in its closing tag");
                existing.clear();
            }
        }
        mFd = ::open(mTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mFd < 0) {
            mError = std::strerror(errno);
            return false;
        }
        mPending = std::move(existing);
        return true;
    }

    void line(const std::string &text)
    {
        mPending += text;
        mPending += "\r\n";
        if (mPending.size() >= 64 * 1024)
            flush();
    }

    // Ends the document and gives it its name; false, with the reason in
    // error(), when any of it did not reach the disk.
    bool commit()
    {
        if (mFd < 0)
            return false;
        mPending += kWholeEnd;
        flush();
        if (!mFailed && ::fsync(mFd) != 0)
            fail();
        if (::close(mFd) != 0 && !mFailed)
            fail();
        mFd = -1;
        if (!mFailed && ::rename(mTemp.c_str(), mPath.c_str()) != 0)
            fail();
        if (mFailed)
            ::unlink(mTemp.c_str());
        return !mFailed;
    }

    const std::string &path() const { return mPath; }
    const std::string &error() const { return mError; }

    ~MargeDocument()
    {
        if (mFd >= 0) {
            ::close(mFd);
            ::unlink(mTemp.c_str());
        }
    }

private:
    void fail()
    {
        if (!mFailed)
            mError = std::strerror(errno);
        mFailed = true;
    }

    void flush()
    {
        if (!mFailed && !mPending.empty() && !writeAll(mFd, mPending))
            fail();
        mPending.clear();
    }

    std::string mPath;
    std::string mTemp;
    int mFd = -1;
    bool mFailed = false;
    std::string mError;
    std::string mPending;
};

// Hidden files of a merge that a kill or a crash interrupted: their inputs
// were not deleted, so they are merged again and these go.
void sweepUnfinished(const std::string &margeDir)
{
    DIR *dir = ::opendir(margeDir.c_str());
    if (!dir)
        return;
    const std::string prefix = "." + CYNX2Settings::getMargeOperationLogPrefix();
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Opens an input file without following a link, only when it is a regular
// file of the owner allowed in its directory and not too large; -1 with a
// reason otherwise.
int openInput(const std::string &path, const CYNX2SendTimer::MargeOptions &options, std::string &refusal)
{
    uid_t owner = 0;
    if (!options.allowedOwner || !options.allowedOwner(directoryOf(path), owner)) {
        refusal = "no owner is allowed in its directory";
        return -1;
    }
    return CZQCheckedFile::open(AT_FDCWD, path, owner, CYNX2SendTimer::MAX_INPUT_BYTES, refusal);
}

// Free space where the merge documents go, in units of 1,000 bytes; -1 when
// it cannot be told.
int64_t freeKB(const std::string &dir)
{
    struct statvfs vfs{};
    if (::statvfs(dir.c_str(), &vfs) != 0)
        return -1;
    return static_cast<int64_t>(uint64_t(vfs.f_bavail) * vfs.f_frsize / 1000);
}

// A merge that cannot write says why once, not at every pass of the outage;
// the pass that writes again says so too.
std::mutex sWriteTroubleMutex;
std::string sWriteTrouble;

bool newWriteTrouble(const std::string &why)
{
    std::lock_guard<std::mutex> lock(sWriteTroubleMutex);
    if (sWriteTrouble == why)
        return false;
    sWriteTrouble = why;
    return true;
}

void writeTroubleOver()
{
    std::string was;
    {
        std::lock_guard<std::mutex> lock(sWriteTroubleMutex);
        was.swap(sWriteTrouble);
    }
    if (!was.empty())
        CYNX2AgentLog::information("[Agent] The merge documents can be written again.");
}

} // namespace

std::string CYNX2SendTimer::convToXmlChar(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += ' ';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

int64_t CYNX2SendTimer::getFileSize(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size) / 1000;
}

std::string CYNX2SendTimer::makeXMLFileName(const std::string &spoolDir, const std::string &user,
                                            const std::string &date, int number)
{
    const std::string dir = spoolDir + "marge";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::string();
    // The user name comes from the logs themselves: it must not be able to
    // leave the merge directory or make an unusable name.
    std::string safeUser;
    for (unsigned char c : user) {
        if (safeUser.size() >= kMaxUserPart)
            break;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_' || c >= 0x80;
        safeUser += plain ? static_cast<char>(c) : '_';
    }
    char numberText[16];
    std::snprintf(numberText, sizeof(numberText), "%04d", number);
    return dir + "/mrgoperation_" + safeUser + "_" + date + "_" + numberText + ".log";
}

bool CYNX2SendTimer::isWholeDocument(const std::string &text)
{
    return endsWhole(text);
}

std::string CYNX2SendTimer::keepAside(const std::string &path, const std::string &why)
{
    const std::string dir = directoryOf(path) + "cut";
    struct stat st;
    std::string kept;
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(dir.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        kept = dir + "/" + baseName(path);
        if (::rename(path.c_str(), kept.c_str()) != 0)
            kept.clear();
    }
    if (kept.empty()) {
        // Left where it is, it would be refused again at every pass.
        CYNX2AgentLog::error("[Agent] Not sent " + path + ": " + why + "; it could not be moved aside: " +
                             std::strerror(errno) + ".");
        return std::string();
    }
    CYNX2AgentLog::error("[Agent] Not sent " + path + ": " + why + "; kept as " + kept + ".");
    return kept;
}

bool CYNX2SendTimer::margeFiles(const std::list<std::string> &paths, const MargeOptions &options)
{
    std::string date = options.date;
    if (date.empty())
        CZQDateUtils::getDateString(CZQDateUtils::YYMMDDHHMMSS, CZQDateUtils::AS_LOCAL_TIME, date);
    int64_t limit = std::max<int64_t>(options.capacityKB, kMinLimitKB);
    CYNX2AgentLog::information("[Agent] Found " + std::to_string(paths.size()) + " files to marge.");
    sweepUnfinished(options.spoolDir + "marge");
    // A document lives beside its inputs until they go: on a nearly full
    // disk one document of everything would never fit, while documents of a
    // few files each, whose inputs go as each is written, drain any spool
    // that has room for its largest file.
    if (const int64_t room = freeKB(options.spoolDir); room >= 0 && room / 2 < limit)
        limit = std::max<int64_t>(room / 2, 1);

    int number = 1;
    int64_t accumulated = 0;
    std::string currentVersion;
    std::string versionRead;
    std::string userName;

    // Documents stay open while later files may add to them (the same
    // number); inputs are deleted only once every document they fed is whole
    // on disk, so that a kill or a full disk loses and repeats nothing.
    std::map<std::string, std::unique_ptr<MargeDocument>> open;
    struct Input
    {
        std::string path;
        std::vector<std::string> documents;
        bool keep = false;
    };
    std::vector<Input> waiting;
    std::map<std::string, bool> written; // by document path: committed whole
    bool allWritten = true;
    bool troubleSaid = false; // this pass said why it cannot write

    auto commitAll = [&] {
        for (auto &[target, document] : open) {
            const bool ok = document->commit();
            written[target] = ok;
            if (!ok) {
                allWritten = false;
                if (newWriteTrouble(document->error())) {
                    troubleSaid = true;
                    CYNX2AgentLog::error("[Agent] Can NOT write " + target + ": " + document->error() + ".");
                    std::fprintf(stderr, "%s: the merge document %s cannot be written (%s); its inputs are kept.\n",
                                 program_invocation_short_name, target.c_str(), document->error().c_str());
                    std::fflush(stderr);
                }
            }
        }
        open.clear();
        std::vector<Input> later;
        for (Input &input : waiting) {
            bool done = true;
            bool keep = input.keep;
            for (const std::string &target : input.documents) {
                auto it = written.find(target);
                if (it == written.end())
                    done = false; // still open: it goes at a later commit
                else if (!it->second)
                    keep = true;
            }
            if (!done) {
                later.push_back(std::move(input));
                continue;
            }
            if (keep) {
                if (troubleSaid)
                    CYNX2AgentLog::error("[Agent] Kept " + input.path + " for the next pass.");
            } else
                ::unlink(input.path.c_str());
        }
        waiting = std::move(later);
    };

    for (const std::string &path : paths) {
        const int64_t sizeKB = getFileSize(path);
        std::vector<LOG_HEAD> header;
        std::string lastRecord;
        MargeDocument *document = nullptr;
        bool inHeader = false;
        Input input{path, {}, false};

        std::string refusal;
        const int fd = openInput(path, options, refusal);
        if (fd < 0) {
            CYNX2AgentLog::error("[Agent] Not merged " + path + ": " + refusal + ".");
            continue;
        }
        const CZQCheckedFile file(fd);
        auto finishRecords = [&] {
            if (document && !lastRecord.empty())
                document->line("</" + lastRecord + ">");
            lastRecord.clear();
            document = nullptr;
        };

        try {
            const CYNX2XMLReader reader(file.path(), kRootTag);
            Poco::XML::Node *root = reader.getFirstElement();
            if (root) {
                Poco::XML::NodeIterator it(root, Poco::XML::NodeFilter::SHOW_ALL);
                int rootsSeen = 0;
                for (Poco::XML::Node *node = it.nextNode(); node; node = it.nextNode()) {
                    if (node->nodeType() != Poco::XML::Node::ELEMENT_NODE)
                        continue;
                    const std::string name = node->nodeName();
                    if (name == kRootTag) {
                        auto *element = static_cast<Poco::XML::Element *>(node);
                        if (element->hasAttribute("ver"))
                            versionRead = element->getAttribute("ver");
                        if (++rootsSeen == 2)
                            break;
                    } else if (name == kHeaderTag) {
                        inHeader = true;
                    } else if (::strncasecmp(name.c_str(), kRecordPrefix, std::strlen(kRecordPrefix)) == 0) {
                        if (inHeader) {
                            // A second header in one file ends the records
                            // of the first.
                            finishRecords();
                            if (currentVersion != versionRead) {
                                currentVersion = versionRead;
                                ++number;
                                commitAll(); // no later file shares the old number
                            }
                            const std::string target = makeXMLFileName(options.spoolDir, userName, date, number);
                            auto found = target.empty() ? open.end() : open.find(target);
                            if (found != open.end()) {
                                document = found->second.get();
                            } else if (!target.empty()) {
                                auto fresh = std::make_unique<MargeDocument>(target);
                                bool created = false;
                                if (fresh->open(created)) {
                                    document = fresh.get();
                                    open.emplace(target, std::move(fresh));
                                    if (created) {
                                        document->line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
                                        document->line(std::string("<") + kRootTag + " ver=\"" +
                                                       convToXmlChar(currentVersion) + "\" type=\"log\">");
                                        document->line(std::string("\t<") + kHeaderTag + ">");
                                        for (const LOG_HEAD &field : header)
                                            document->line("\t\t<" + field.name + ">" + field.value + "</" +
                                                           field.name + ">");
                                        document->line(std::string("\t</") + kHeaderTag + ">");
                                    }
                                } else if (newWriteTrouble(fresh->error())) {
                                    troubleSaid = true;
                                    CYNX2AgentLog::error("[Agent] Can NOT open " + target + ": " + fresh->error() +
                                                         ".");
                                }
                            } else {
                                CYNX2AgentLog::error("[Agent] Can NOT open " + options.spoolDir + "marge.");
                            }
                            if (document) {
                                input.documents.push_back(document->path());
                            } else {
                                input.keep = true;
                                allWritten = false;
                            }
                        }
                        if (!document)
                            continue;
                        if (!lastRecord.empty())
                            document->line("</" + lastRecord + ">");
                        document->line("<" + name + ">");
                        lastRecord = name;
                        inHeader = false;
                    } else if (inHeader) {
                        LOG_HEAD field{name, convToXmlChar(CYNX2XMLReader::getTagValue(it, false))};
                        if (name == kUserNameTag)
                            userName = field.value;
                        header.push_back(std::move(field));
                    } else {
                        const std::string value = convToXmlChar(CYNX2XMLReader::getTagValue(it, false));
                        if (document) {
                            if (value.empty())
                                document->line("\t<" + name + "/>");
                            else
                                document->line("\t<" + name + ">" + value + "</" + name + ">");
                        }
                    }
                }
            }
        } catch (const Poco::Exception &) {
            CYNX2AgentLog::error("Exception File = " + path + ".");
        } catch (const std::exception &) {
            CYNX2AgentLog::error("Exception File = " + path + ".");
        }
        finishRecords();
        waiting.push_back(std::move(input));

        accumulated += sizeKB;
        if (accumulated >= limit) {
            ++number;
            accumulated = 0;
            commitAll();
        }
    }
    commitAll();
    if (allWritten)
        writeTroubleOver();
    return allWritten;
}
