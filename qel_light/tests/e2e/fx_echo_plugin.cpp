// A fixture plug-in that the relay hands out as a package: it registers the
// session plug-in "echo2" (level 1), whose peer socket sends back every
// packet it receives, so a desk that links it sees its own bytes return.
// Only load_plugin_v4 is exported.
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>

#include <atomic>

namespace {

class echo_sink final : public plugin_abi::socket_sink {
public:
    explicit echo_sink(plugin_abi::socket_trans *t) : m_transport(t) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override {}
    void opened() override {}
    void nop() override {}
    void received(void *h) override
    {
        mirn::netbuf data = xapi_in<mirn::netbuf>{h};
        if (m_transport)
            m_transport->send(xapi_in<mirn::netbuf>{data.get_ptr()});
    }
    void command(void *) override {}

private:
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    std::atomic<int32_t> m_refs{0};
};

class echo_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void close() override {}
    int32_t start() override { return 1; }
    int32_t set_remote_version(int32_t level) override { return level >= 1 ? 1 : 0; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override { return new echo_sink(t); }
    void started() override {}

private:
    ~echo_session() = default;
    std::atomic<int32_t> m_refs{0};
};

plugin_abi::session_plugin_ifc *make_echo(plugin_abi::session_program_ifc *) { return new echo_session; }

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc *host)
{
    try {
        if (host->version() != 7)
            return 1;
        // Held for the life of the process, as the library is; the volatile
        // store keeps the pointer where the leak checker looks.
        static mirn::init *volatile start =
            new mirn::init(static_cast<const mirn_api_t *>(host->get_library_init()));
        (void)start;
        flag::init_item_api *flags = host->get_flag_api();
        flag::use_registry(flags);
        flag::item::init_each_once(flags);
        return host->register_plugin("echo2", &make_echo, nullptr);
    } catch (...) {
        return 1;
    }
}
