#pragma once
// Where the print logger learns of print queues and of the user's completed
// jobs. The default is the CUPS server libcups reaches ($CUPS_SERVER, else
// the local one), asked in the name of the account of this process's uid;
// tests install a fake.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct CYNX2PrintDest
{
    std::string name; // the queue
    // In the server's order; a value may be missing altogether.
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
};

struct CYNX2PrintJob
{
    std::string title;
    time_t completedTime = 0;
};

class CYNX2PrintJobSource
{
public:
    virtual ~CYNX2PrintJobSource() = default;
    // false when the server cannot be asked.
    virtual bool getDests(std::vector<CYNX2PrintDest> &dests) = 0;
    // The completed jobs of `queue` that belong to this user, in the server's order.
    virtual bool getCompletedJobs(const std::string &queue, std::vector<CYNX2PrintJob> &jobs) = 0;

    // The libcups source (shared, never deleted).
    static CYNX2PrintJobSource &cups();
};
