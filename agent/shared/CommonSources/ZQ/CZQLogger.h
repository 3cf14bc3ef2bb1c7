#pragma once
// A named file logger of the agent programs: pattern formatter -> formatting
// channel -> file channel (CZQLogFileChannel) behind one Poco logger.
//
// Guarantees: once `init` has succeeded the logger lives until the process
// ends (the destructor releases nothing, so a line logged from a detached
// thread during shutdown never touches a freed channel). Writes from many
// threads are serialised by the channel chain. The level functions never
// throw: a line that cannot be written is dropped.
#include <string>

class CZQLogFileChannel;

namespace Poco {
class PatternFormatter;
class Logger;
} // namespace Poco

class CZQLogger
{
public:
    CZQLogger() = default;
    CZQLogger(const CZQLogger &) = delete;
    CZQLogger &operator=(const CZQLogger &) = delete;
    virtual ~CZQLogger() = default;

    // Builds the channel chain for `path` (opening, and creating, the file)
    // and the logger `name` at level information. False when the file cannot
    // be opened or a logger of that name already exists.
    virtual bool init(const std::string &name, const std::string &path, const std::string &pattern);

    void fatal(const std::string &text);
    void critical(const std::string &text);
    void error(const std::string &text);
    void warning(const std::string &text);
    void notice(const std::string &text);
    void information(const std::string &text);
    void debug(const std::string &text);
    void trace(const std::string &text);

    // "fatal" ... "trace" (case-sensitive); any other name changes nothing.
    void setLevel(const std::string &name);

protected:
    Poco::PatternFormatter *mFormatter = nullptr; // kept alive by the channel chain
    CZQLogFileChannel *mFileChannel = nullptr;    // likewise
    Poco::Logger *mLogger = nullptr;              // owned by Poco's logger registry

private:
    void write(int priority, const std::string &text);
};
