#pragma once
// What the end-to-end probe programs share: the line writer of their
// standard output, which the tests read line by line, and the owner that
// stands in for the connection registry of a per-grid connection object.
#include <QObject>

#include <cstdio>
#include <mutex>
#include <string>

namespace qel_jox {
class CtrlConnection;
}

namespace ondurix_probe {

// One whole line, flushed at once; callable from any thread, so lines
// written by a connection's threads and by the main thread never mix.
inline void print(const std::string &line)
{
    static std::mutex out;
    std::lock_guard<std::mutex> l(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Takes the registry calls a CtrlConnection makes of its owner; with
// `report` each one is printed as a line.
class registry_stand_in : public QObject {
    Q_OBJECT
public:
    explicit registry_stand_in(bool report) : report_(report) {}
public Q_SLOTS:
    void register_connection(qel_jox::CtrlConnection *, bool add)
    {
        if (report_)
            print(std::string("register_connection ") + (add ? "true" : "false"));
    }
    void rebuild_sys_connections()
    {
        if (report_)
            print("rebuild_sys_connections");
    }

private:
    const bool report_;
};

} // namespace ondurix_probe
