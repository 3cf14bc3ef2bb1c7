// The operation-log merge of the send timer: many small operation-log files
// become a few merge documents, written as text line by line.
#include "CYNX2SendTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2XMLReader.h"
#include "CZQCheckedFile.h"
#include "CZQDateUtils.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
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

// A merge document opened for appending; lines are collected and written in
// large pieces. Any failed write or close makes the whole document count as
// not written, so the input that fed it is kept.
class MargeDocument
{
public:
    // Opens or creates `path`. An existing document loses its closing root tag
    // (and its CR LF) so that records can follow; one without it (cut short by
    // a crash) is appended to as it is.
    bool open(const std::string &path, bool &created)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        created = false;
        if (mFd < 0 && errno == ENOENT) {
            mFd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            created = mFd >= 0;
        }
        if (mFd < 0)
            return false;
        struct stat st;
        if (::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close();
            return false;
        }
        if (!created && st.st_size >= 9) {
            char tail[9];
            if (::pread(mFd, tail, sizeof(tail), st.st_size - 9) == 9 && std::memcmp(tail, "</ynx2>", 7) == 0 &&
                ::ftruncate(mFd, st.st_size - 9) != 0) {
                close();
                return false;
            }
        }
        return true;
    }

    bool isOpen() const { return mFd >= 0; }

    void line(const std::string &text)
    {
        mPending += text;
        mPending += "\r\n";
        if (mPending.size() >= 64 * 1024)
            flush();
    }

    // True when every line reached the file and the file closed cleanly.
    bool close()
    {
        if (mFd < 0)
            return false;
        flush();
        if (::close(mFd) != 0)
            mFailed = true;
        mFd = -1;
        return !mFailed;
    }

    ~MargeDocument()
    {
        if (mFd >= 0)
            close();
    }

private:
    void flush()
    {
        if (!mPending.empty() && !writeAll(mFd, mPending))
            mFailed = true;
        mPending.clear();
    }

    int mFd = -1;
    bool mFailed = false;
    std::string mPending;
};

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

bool CYNX2SendTimer::margeFiles(const std::list<std::string> &paths, const MargeOptions &options)
{
    std::string date = options.date;
    if (date.empty())
        CZQDateUtils::getDateString(CZQDateUtils::YYMMDDHHMMSS, CZQDateUtils::AS_LOCAL_TIME, date);
    const int64_t limit = std::max<int64_t>(options.capacityKB, kMinLimitKB);
    CYNX2AgentLog::information("[Agent] Found " + std::to_string(paths.size()) + " files to marge.");

    int number = 1;
    int64_t accumulated = 0;
    std::string currentVersion;
    std::string versionRead;
    std::string userName;

    for (const std::string &path : paths) {
        const int64_t sizeKB = getFileSize(path);
        std::vector<LOG_HEAD> header;
        std::string lastRecord;
        MargeDocument document;
        bool inHeader = false;
        bool keep = false; // records that could not be written keep the input

        std::string refusal;
        const int fd = openInput(path, options, refusal);
        if (fd < 0) {
            CYNX2AgentLog::error("[Agent] Not merged " + path + ": " + refusal + ".");
            continue;
        }
        const CZQCheckedFile input(fd);
        auto finishDocument = [&] {
            if (!lastRecord.empty())
                document.line("</" + lastRecord + ">");
            lastRecord.clear();
            if (document.isOpen()) {
                document.line(std::string("</") + kRootTag + ">");
                if (!document.close())
                    keep = true;
            }
        };

        try {
            const CYNX2XMLReader reader(input.path(), kRootTag);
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
                            // A second header in one file closes the document of
                            // the first, so that each stays well-formed.
                            finishDocument();
                            if (currentVersion != versionRead) {
                                currentVersion = versionRead;
                                ++number;
                            }
                            const std::string target = makeXMLFileName(options.spoolDir, userName, date, number);
                            bool created = false;
                            if (target.empty() || !document.open(target, created)) {
                                CYNX2AgentLog::error("[Agent] Can NOT open " +
                                                      (target.empty() ? options.spoolDir + "marge" : target) + ".");
                                keep = true;
                            } else if (created) {
                                document.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
                                document.line(std::string("<") + kRootTag + " ver=\"" + convToXmlChar(currentVersion) +
                                              "\" type=\"log\">");
                                document.line(std::string("\t<") + kHeaderTag + ">");
                                for (const LOG_HEAD &field : header)
                                    document.line("\t\t<" + field.name + ">" + field.value + "</" + field.name + ">");
                                document.line(std::string("\t</") + kHeaderTag + ">");
                            }
                        }
                        if (!document.isOpen())
                            continue;
                        if (!lastRecord.empty())
                            document.line("</" + lastRecord + ">");
                        document.line("<" + name + ">");
                        lastRecord = name;
                        inHeader = false;
                    } else if (inHeader) {
                        LOG_HEAD field{name, convToXmlChar(CYNX2XMLReader::getTagValue(it, false))};
                        if (name == kUserNameTag)
                            userName = field.value;
                        header.push_back(std::move(field));
                    } else {
                        const std::string value = convToXmlChar(CYNX2XMLReader::getTagValue(it, false));
                        if (document.isOpen()) {
                            if (value.empty())
                                document.line("\t<" + name + "/>");
                            else
                                document.line("\t<" + name + ">" + value + "</" + name + ">");
                        }
                    }
                }
            }
        } catch (const Poco::Exception &) {
            CYNX2AgentLog::error("Exception File = " + path + ".");
        } catch (const std::exception &) {
            CYNX2AgentLog::error("Exception File = " + path + ".");
        }
        finishDocument();

        accumulated += sizeKB;
        if (accumulated >= limit) {
            ++number;
            accumulated = 0;
        }
        if (keep)
            CYNX2AgentLog::error("[Agent] Kept " + path + " for the next pass.");
        else
            ::unlink(path.c_str());
    }
    return true;
}
