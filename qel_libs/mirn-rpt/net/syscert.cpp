#include "syscert.h"

#include "mbedtls_engine.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/ip_address.h>
#include <platform/security/anchors.h>

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>
#include <vector>

namespace mirn {
namespace {

const fmt_dbg g_log("mbedTLS");

class c_ssl_system_certificates;

// Whether the certificate lists `raw` (4 or 16 bytes, network order) among
// its iPAddress subjectAltNames. Mbed TLS 2.28 keeps those entries undecoded
// (tag [7], the address bytes) and compares only DNS names with the host.
bool names_ip_address(const mbedtls_x509_crt *crt, const std::string &raw)
{
    if (!(crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME))
        return false;
    for (const mbedtls_x509_sequence *san = &crt->subject_alt_names; san; san = san->next) {
        if (san->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS) &&
            san->buf.len == raw.size() && san->buf.p && std::memcmp(san->buf.p, raw.data(), raw.size()) == 0)
            return true;
    }
    return false;
}

// The raw form of a host that is an IPv4 or IPv6 address text, else empty.
std::string ip_host_raw(const std::string &host)
{
    unsigned char raw[16];
    if (ip_address::is_ipv4(host)) {
        ip_address::ipv4_to_raw(raw, host);
        return std::string(reinterpret_cast<const char *>(raw), 4);
    }
    if (ip_address::is_ipv6(host)) {
        ip_address::ipv6_to_raw(raw, host);
        return std::string(reinterpret_cast<const char *>(raw), 16);
    }
    return {};
}

// A verified context that keeps the anchors it points into alive.
class c_ssl_context : public c_ssl_context_mbedtls {
public:
    explicit c_ssl_context(const refc_obj<c_ssl_system_certificates> &anchors) : m_anchors(anchors) {}

    // A host given by address matches the server certificate's iPAddress
    // entries: the name mismatch Mbed TLS reports for the leaf is lifted when
    // one of them is that address. Every other check stays as it is.
    void match_ip_host()
    {
        m_ip = ip_host_raw(host);
        if (!m_ip.empty())
            mbedtls_ssl_conf_verify(conf(), &c_ssl_context::verify, this);
    }

private:
    static int verify(void *self, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
    {
        const auto *context = static_cast<const c_ssl_context *>(self);
        if (depth == 0 && (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) && names_ip_address(crt, context->m_ip))
            *flags &= ~uint32_t(MBEDTLS_X509_BADCERT_CN_MISMATCH);
        return 0;
    }

    refc_obj<c_ssl_system_certificates> m_anchors;
    std::string m_ip;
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
        context->match_ip_host();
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
