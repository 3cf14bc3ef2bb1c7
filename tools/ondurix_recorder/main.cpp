// ondurix_recorder: listens on "qel_ondurix" (under QEL_SYSTEM_ROOT) as the
// service would and writes one line per packet to standard output,
// "uid=<sender uid> TAB <describe()>", flushed at once. Prints "listening"
// first and ends when standard input ends.
#include "recording_service.h"

#include <mirn-rpt/core/init.h>

#include <cstdio>
#include <unistd.h>

namespace {

class printing_service : public ondurix_recorder::recording_service {
protected:
    void on_packet(unsigned uid, const std::string &bytes) override
    {
        std::printf("uid=%u\t%s\n", uid, ondurix_recorder::describe(bytes).c_str());
        std::fflush(stdout);
    }
};

} // namespace

// The library lives as long as the process; a global keeps it reachable.
mirn::init *g_library = nullptr;

int main()
{
    g_library = new mirn::init(nullptr);
    try {
        auto service = mirn::ipc::create<printing_service>();
        std::printf("listening\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        service->stop_ipc();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ondurix_recorder: %s\n", e.what());
        return 1;
    }
    return 0;
}
