// libFuzzer target: the restart helper's request decoding, which every
// local user reaches. Any bytes end in a reply (possibly empty), never a
// crash; a non-empty reply always ends with a status string that pops, and
// the interface behind it sees only safe ids.
#include <daemon/ipc_server.h>
#include <daemon/safe_id.h>

#include <mirn-rpt/core/packet.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class answering : public daemon_client::ifc {
public:
    bool check(const std::string &id) override
    {
        QEL_FUZZ_CHECK(daemon_impl::is_safe_id(id));
        return true;
    }
    std::string install(const std::string &, bool &installed) override
    {
        installed = false;
        return "id";
    }
    std::string start(const std::string &i, const std::string &p, const std::string &c,
                      const std::map<std::string, std::string> &, int32_t &result,
                      const daemon_client::peer_info *peer) override
    {
        QEL_FUZZ_CHECK(daemon_impl::is_safe_id(i) && daemon_impl::is_safe_id(p) && daemon_impl::is_safe_id(c));
        QEL_FUZZ_CHECK(peer != nullptr);
        result = 0;
        return std::string();
    }
    void remove(const std::string &i, const daemon_client::peer_info *) override
    {
        QEL_FUZZ_CHECK(daemon_impl::is_safe_id(i));
    }
    void version(int64_t &v, std::string &info, std::string *runtime) override
    {
        v = 1;
        info = "i";
        if (runtime)
            *runtime = "/r";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    static answering target;
    std::string reply =
        daemon_impl::ipc_2_ifc(0, std::string(reinterpret_cast<const char *>(data), size), target);
    if (!reply.empty()) {
        std::string status;
        mirn_packet<std::string>::pop(reply, status);
    }
    return 0;
}
