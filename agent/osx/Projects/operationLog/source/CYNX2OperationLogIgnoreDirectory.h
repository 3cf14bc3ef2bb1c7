#pragma once
// The operation-log ignore list: the `logPath` entries below the first
// `ynx2` element of the ignore file, in document order, a leading "~"
// replaced by the logged-in user's home. A missing or malformed file gives an
// empty list. Single-threaded: one owner re-reads it before each batch.
#include <list>
#include <string>

class CYNX2OperationLogIgnoreDirectory
{
public:
    CYNX2OperationLogIgnoreDirectory() = default;
    explicit CYNX2OperationLogIgnoreDirectory(const std::string &path) : mPath(path) {}

    // Reads the file again and replaces the list; `home` replaces a leading
    // "~" (the session's home; empty: CYNX2Settings' current home).
    std::list<std::string> &extractIgnores(const std::string &home = std::string());
    std::list<std::string> &getIgnores() { return mIgnores; }

private:
    std::string mPath;
    std::list<std::string> mIgnores;
};
