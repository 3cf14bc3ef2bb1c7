#include "syscert.h"

#include "mbedtls_engine.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <platform/security/anchors.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>
#include <vector>

namespace mirn {
namespace {

const fmt_dbg g_log("mbedTLS");

class c_ssl_system_certificates;

// A verified context that keeps the anchors it points into alive.
class c_ssl_context : public c_ssl_context_mbedtls {
public:
    explicit c_ssl_context(const refc_obj<c_ssl_system_certificates> &anchors) : m_anchors(anchors) {}

private:
    refc_obj<c_ssl_system_certificates> m_anchors;
};

class c_ssl_system_certificates : public i_ssl_system_certificates {
public:
    c_ssl_system_certificates() { mbedtls_x509_crt_init(&m_chain); }
    ~c_ssl_system_certificates() override { mbedtls_x509_crt_free(&m_chain); }

    void load() { mirn_mbedtls_load_syscerts(&m_chain); }

    refc_obj<i_ssl_context> create_context(const char *host, size_t host_length,
                                           const ssl_configuration_common &settings) override
    {
        if (!host || host_length == 0)
            throw exception("Cannot use empty hostname for X509 check");
        refc_obj<c_ssl_context> context(new c_ssl_context(refc_obj<c_ssl_system_certificates>(this)));
        context->init(settings, MBEDTLS_SSL_VERIFY_REQUIRED, MBEDTLS_SSL_IS_CLIENT);
        context->host.assign(host, host_length);
        mbedtls_ssl_conf_ca_chain(context->conf(), &m_chain, nullptr);
        return refc_obj<i_ssl_context>(context.get());
    }

private:
    mbedtls_x509_crt m_chain;
};

} // namespace

int mirn_mbedtls_load_syscerts(mbedtls_x509_crt *chain)
{
    std::vector<std::string> ders;
    const int status = platform::copy_anchor_certificates(ders);
    if (status != 0)
        throw exception("SecTrustCopyAnchorCertificates: " + std::to_string(status));
    int loaded = 0;
    for (const std::string &der : ders) {
        if (der.empty())
            continue;
        const int rc = mbedtls_x509_crt_parse_der(chain, reinterpret_cast<const unsigned char *>(der.data()),
                                                  der.size());
        if (rc != 0) {
            exception e;
            init_mbedtls_exception(e, "mbedtls_x509_crt_parse_der", rc);
            g_log.fmt_verbose("%1%: %2%", std::string("error loading certificate"), e.description());
            continue;
        }
        ++loaded;
    }
    g_log.fmt_verbose("loaded %1% system SSL certificates", loaded);
    return loaded;
}

refc_obj<i_ssl_system_certificates> create_ssl_system_certificates()
{
    refc_obj<c_ssl_system_certificates> anchors(new c_ssl_system_certificates);
    anchors->load();
    return refc_obj<i_ssl_system_certificates>(anchors.get());
}

refc_obj<i_ssl_system_certificates> syscert_ctx::get()
{
    {
        rw_lock_r read(m_shared->lock);
        if (m_shared->anchors)
            return m_shared->anchors;
    }
    rw_lock_w write(m_shared->lock);
    if (!m_shared->anchors)
        m_shared->anchors = create_ssl_system_certificates();
    return m_shared->anchors;
}

} // namespace mirn
