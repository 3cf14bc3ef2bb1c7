#include "CYNX2PrintJobSource.h"

#include "CZQUserAccountX.h"

#include <cups/cups.h>

#include <unistd.h>

namespace {

class CupsJobSource : public CYNX2PrintJobSource
{
public:
    bool getDests(std::vector<CYNX2PrintDest> &dests) override
    {
        asThisUser();
        dests.clear();
        cups_dest_t *list = nullptr;
        const int count = cupsGetDests(&list);
        for (int i = 0; i < count; ++i) {
            CYNX2PrintDest dest;
            dest.name = list[i].name ? list[i].name : "";
            for (int o = 0; o < list[i].num_options; ++o) {
                const cups_option_t &option = list[i].options[o];
                dest.options.emplace_back(option.name ? option.name : "",
                                          option.value ? std::optional<std::string>(option.value) : std::nullopt);
            }
            dests.push_back(std::move(dest));
        }
        cupsFreeDests(count, list);
        return count > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
    }

    bool getCompletedJobs(const std::string &queue, std::vector<CYNX2PrintJob> &jobs) override
    {
        asThisUser();
        jobs.clear();
        cups_job_t *list = nullptr;
        const int count = cupsGetJobs(&list, queue.c_str(), 1, CUPS_WHICHJOBS_COMPLETED);
        for (int i = 0; i < count; ++i)
            jobs.push_back({list[i].title ? list[i].title : "", list[i].completed_time});
        cupsFreeJobs(count, list);
        return count >= 0;
    }

private:
    // libcups asks in the name of the passwd entry of the uid; the agent's
    // own account lookup also knows the accounts a system root holds.
    static void asThisUser()
    {
        CZQUserAccount account;
        if (CZQUserAccountX::byUid(getuid(), account) && !account.name.empty())
            cupsSetUser(account.name.c_str());
    }
};

} // namespace

CYNX2PrintJobSource &CYNX2PrintJobSource::cups()
{
    static CupsJobSource source;
    return source;
}
