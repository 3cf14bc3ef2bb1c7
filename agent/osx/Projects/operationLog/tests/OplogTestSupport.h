#pragma once
// What the operation-logger tests share: a system root with the agent's conf
// folder and a user "alice" (this process's uid) whose home lies in it, a
// clock tests move, the process's log file and readers of written documents.
#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2Settings.h"
#include "CZQClock.h"
#include "TempSystemRoot.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oplog_test {

const std::string kConf = "/usr/local/VelmoMacAgent/conf/";

class MovableClock : public CZQClock
{
public:
    explicit MovableClock(int64_t now = 1715000000) : mNow(now) {}
    int64_t now() const override { return mNow.load(); }
    void set(int64_t now) { mNow = now; }
    void advance(int64_t seconds) { mNow += seconds; }

private:
    std::atomic<int64_t> mNow;
};

// The process's log: every test of the executable writes into one file,
// bound before the logger's first use; tests read what came after a mark.
class TestLog
{
public:
    static const std::string &path()
    {
        static const std::string file = [] {
            const std::string name = "/tmp/oplog-test-" + std::to_string(getpid()) + ".log";
            CYNX2Logger::setLogFile(name);
            return name;
        }();
        return file;
    }
    static size_t mark()
    {
        path();
        std::error_code ignored;
        auto size = std::filesystem::file_size(path(), ignored);
        return ignored ? 0 : static_cast<size_t>(size);
    }
    static std::string since(size_t mark)
    {
        std::string text = TempSystemRoot::read(path());
        return mark < text.size() ? text.substr(mark) : std::string();
    }
};

class OplogRoot : public TempSystemRoot
{
public:
    explicit OplogRoot(const std::string &dataBody = "<operationLogSaveCount>100</operationLogSaveCount>"
                                                     "<operationLogSaveTimer>3600</operationLogSaveTimer>")
    {
        TestLog::path();
        CYNX2Settings::resetForTesting();
        mkdir(kConf);
        for (const auto &entry : std::filesystem::directory_iterator(CONF_FIXTURE))
            std::filesystem::copy_file(entry.path(), path(kConf + entry.path().filename().string()));
        writeData(dataBody);
        write("/etc/passwd", "alice:x:" + std::to_string(getuid()) + ":20::" + home() + ":/bin/zsh\n");
        write("/dev/console", "");
        mkdir("/Users/alice/.VelmoMacAgent");
        CYNX2OperationLogXMLMaker::setHeaderSource([](const std::string &user) {
            return CYNX2OperationLogXMLMaker::Header{"mac-01", user.empty() ? "alice" : user, "macOS 10.15.7",
                                                     "192.0.2.7"};
        });
    }
    ~OplogRoot()
    {
        CYNX2OperationLogXMLMaker::setHeaderSource(nullptr);
        CYNX2Settings::resetForTesting();
    }

    std::string home() const { return path("/Users/alice"); }
    std::string agentDir() const { return home() + "/.VelmoMacAgent"; }

    void writeData(const std::string &body) const
    {
        write(kConf + "data.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2>" + body + "</ynx2>\r\n");
    }
    // Replaces one element's text in setting.conf, e.g. ("device_other", "2").
    // Then the settings are forgotten (the next getter reads them afresh), or
    // with `asReload` the file is dated later than any earlier write, so that a
    // running program's settings check reloads it.
    void setSetting(const std::string &tag, const std::string &value, bool asReload = false) const
    {
        std::string text = read(path(kConf + "setting.conf"));
        const std::string open = "<" + tag + ">", close = "</" + tag + ">";
        const size_t start = text.find(open);
        const size_t end = text.find(close, start);
        if (start == std::string::npos || end == std::string::npos)
            return;
        text.replace(start + open.size(), end - start - open.size(), value);
        write(kConf + "setting.conf", text);
        if (!asReload) {
            CYNX2Settings::resetForTesting();
            return;
        }
        static time_t stamp = ::time(nullptr) + 100;
        ++stamp;
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ::utimensat(AT_FDCWD, path(kConf + "setting.conf").c_str(), times, 0);
    }
};

// The names in `dir` (sorted) that start with `prefix`.
inline std::vector<std::string> filesIn(const std::string &dir, const std::string &prefix = "")
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t countOf(const std::string &text, const std::string &piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// The value of `field` in each <tag> record of the document, in order; a
// record without the field adds none, and with `having` only records that
// hold that text count.
inline std::vector<std::string> fieldValues(const std::string &document, const std::string &tag, const std::string &field,
                                            const std::string &having = {})
{
    std::vector<std::string> values;
    const std::regex record("<" + tag + ">([\\s\\S]*?)</" + tag + ">");
    const std::regex value("<" + field + ">([^<]*)</" + field + ">|<" + field + "/>");
    for (auto it = std::sregex_iterator(document.begin(), document.end(), record); it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[1];
        if (!having.empty() && body.find(having) == std::string::npos)
            continue;
        std::smatch match;
        if (std::regex_search(body, match, value))
            values.push_back(match[1]);
    }
    return values;
}

} // namespace oplog_test
