#pragma once
// The older Chrome and Safari history readers: one query over a history
// database, keeping the rows that carry a visit. The session-start history
// diagnostic uses them; nothing of them reaches the operation-log document.
//
// A database that cannot be opened or a query that cannot be prepared
// leaves the reader with no rows, silently. Each reader also keeps a
// last-access time in its own runtime file in the configuration folder.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct ChromeItem
{
    int32_t id = 0;
    std::string url;
    std::string title;
    uint64_t lastVisitTime = 0; // microseconds since 1601-01-01 UTC
};

struct Safari8Item
{
    int32_t id = 0;
    std::string url;
    std::string title;
    std::string visitTime; // seconds since 2001-01-01 GMT, as stored
};

// The runtime file "<conf>/<file>" holding one element `key`.
class CYNX2LastAccessTimeFile
{
public:
    CYNX2LastAccessTimeFile(const char *file, const char *key) : mFile(file), mKey(key) {}
    // 0 when the file or the element is missing or unreadable.
    uint64_t getLastAccessTime() const;
    // Rewrites the file whole at its own path; failures are ignored.
    void setLastAccessTime(uint64_t time) const;
    std::string path() const;

private:
    const char *mFile;
    const char *mKey;
};

class CYNX2ChromeAccessLog : public CYNX2LastAccessTimeFile
{
public:
    static constexpr const char *RUNTIME_FILE = "AgentRuntime.conf";
    static constexpr const char *RUNTIME_KEY = "lastChromeTime";

    CYNX2ChromeAccessLog(const std::string &path, const std::string &query);
    size_t getResult(std::list<ChromeItem> &items) const;

    static bool conv_time2System(uint64_t &time);
    static uint64_t conv_time2Google(uint64_t seconds);
    // The Chrome profile folders of a home, without trailing "/".
    static std::vector<std::string> getChromeDirList(const std::string &home);

private:
    std::list<ChromeItem> mItems;
};

class CYNX2Safari8AccessLog : public CYNX2LastAccessTimeFile
{
public:
    static constexpr const char *RUNTIME_FILE = "AgentRuntimeSafari8.conf";
    static constexpr const char *RUNTIME_KEY = "lastSafari8Time";

    CYNX2Safari8AccessLog(const std::string &path, const std::string &query);
    size_t getResult(std::list<Safari8Item> &items) const;

private:
    std::list<Safari8Item> mItems;
};
