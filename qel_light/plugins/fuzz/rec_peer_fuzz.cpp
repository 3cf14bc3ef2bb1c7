// libFuzzer target: the recording plug-in's peer commands ("request
// permission", "notify permission", "notify recording"), as either side
// receives them over the joined channel of two sessions. The first byte
// picks the receiving side, the rest is the packet; any bytes are handled
// or ignored on the session's queue, never a crash, and the queues drain.
#include "back_to_back.h"

#include <qel_light/plugins/recording/recording_session.h>

#include "fuzz_temp.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct peers {
    std::string folder = qel_fuzz::make_temp_folder("rec-peer-fuzz");
    builtin_test::back_to_back b{&plugin_recording::make_session, "rec_peer_fuzz", folder};
    peers() { QEL_FUZZ_CHECK(b.negotiate()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static peers *p = new peers;
    if (size == 0 || size > 65536)
        return 0;
    mirn::netbuf packet = mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    if (data[0] & 1)
        p->b.desk_out.send(xapi_in<mirn::netbuf>::from(&packet));
    else
        p->b.client_out.send(xapi_in<mirn::netbuf>::from(&packet));
    QEL_FUZZ_CHECK(p->b.drained());
    return 0;
}
