#include "TestPki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace manager_server {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24L * 60 * 60;

std::string opensslError(const std::string &what)
{
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return what + ": " + text;
}

// P-256 keys: generating them takes microseconds, so every test gets its own.
// RSA keys take tens of milliseconds each; only the TLS peer asks for them.
KeyPtr newKey(bool rsa)
{
    return KeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

struct CertProfile
{
    std::string commonName;
    std::string subjectAltName; // empty for the CA
    long notBeforeOffset;       // seconds from now
    long notAfterOffset;
    bool isCA;
};

CertPtr makeCert(const CertProfile &profile, EVP_PKEY *key, X509 *issuerCert, EVP_PKEY *issuerKey)
{
    CertPtr cert(X509_new(), &X509_free);
    if (!cert)
        return cert;
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterOffset);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Velmo test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(profile.commonName.c_str()), -1, -1, 0);
    X509 *issuer = issuerCert ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    bool ok = true;
    if (profile.isCA) {
        ok = ok && addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(cert.get(), issuer, NID_subject_alt_name, profile.subjectAltName.c_str());
    }
    ok = ok && addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0)
        return cert;
    return CertPtr(nullptr, &X509_free);
}

bool writePem(const std::string &path, mode_t mode, const std::function<int(FILE *)> &write)
{
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    FILE *file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return false;
    }
    bool ok = write(file) == 1;
    ok = (std::fclose(file) == 0) && ok;
    return ok;
}

bool saveCert(const std::string &path, X509 *cert)
{
    return writePem(path, 0644, [cert](FILE *f) { return PEM_write_X509(f, cert); });
}

bool saveKey(const std::string &path, EVP_PKEY *key)
{
    return writePem(path, 0600, [key](FILE *f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

} // namespace

const std::vector<std::string> &testPkiLeaves()
{
    static const std::vector<std::string> leaves = {"localhost", "expired", "selfsigned", "wronghost"};
    return leaves;
}

bool makeTestPki(const std::string &dir, std::string &error)
{
    return makeTestPki(dir, error, TestPkiOptions());
}

bool makeTestPki(const std::string &dir, std::string &error, const TestPkiOptions &options)
{
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    KeyPtr caKey = newKey(options.rsa);
    if (!caKey) {
        error = opensslError("CA key");
        return false;
    }
    CertPtr ca = makeCert({"Velmo test CA", "", -kDay, 30 * kDay, true}, caKey.get(), nullptr, caKey.get());
    if (!ca || !saveCert(base + "ca.pem", ca.get())) {
        error = ca ? "cannot write " + base + "ca.pem" : opensslError("CA certificate");
        return false;
    }
    struct Leaf
    {
        const char *name;
        CertProfile profile;
        bool selfSigned;
    };
    const Leaf leaves[] = {
        {"localhost", {"localhost", "DNS:localhost,IP:127.0.0.1", -kDay, 30 * kDay, false}, false},
        {"expired", {"localhost", "DNS:localhost,IP:127.0.0.1", -30 * kDay, -kDay, false}, false},
        {"selfsigned", {"localhost", "DNS:localhost,IP:127.0.0.1", -kDay, 30 * kDay, false}, true},
        {"wronghost", {"manager.invalid", "DNS:manager.invalid", -kDay, 30 * kDay, false}, false},
    };
    for (const Leaf &leaf : leaves) {
        KeyPtr key = newKey(options.rsa);
        if (!key) {
            error = opensslError("leaf key");
            return false;
        }
        CertPtr cert = leaf.selfSigned ? makeCert(leaf.profile, key.get(), nullptr, key.get())
                                       : makeCert(leaf.profile, key.get(), ca.get(), caKey.get());
        if (!cert) {
            error = opensslError(std::string("certificate ") + leaf.name);
            return false;
        }
        if (!saveKey(base + leaf.name + ".key", key.get()) || !saveCert(base + leaf.name + ".pem", cert.get())) {
            error = std::string("cannot write the files of ") + leaf.name;
            return false;
        }
    }
    return true;
}

} // namespace manager_server
