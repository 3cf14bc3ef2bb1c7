#include "ntlm.h"

#include "base64.h"
#include "crypto_hash.h"
#include "crypto_random.h"
#include "http_auth.h"
#include "unicode.h"
#include "xstd_format.h"

#include <mirn-rpt/core/strings.h>

#include <cstring>
#include <strings.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
// NTLM needs raw single-block DES, which OpenSSL 3 keeps only in its
// deprecated low-level interface; the warning is silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#pragma GCC diagnostic pop

namespace {

const uint32_t negotiate_flags = 0x00088207;
const uint32_t flag_unicode = 0x1;
const uint32_t flag_ntlm2_key = 0x80000;

// A status is 0 for success, -1 for failure.
class PK11Context {
public:
    virtual ~PK11Context() = default;
    virtual int digest_update(const unsigned char *data, size_t length) = 0;
    virtual int cipher_op(unsigned char *out, size_t *out_length, size_t room, const unsigned char *in,
                          size_t in_length) = 0;
    virtual int digest_begin() = 0;
    virtual int digest_final(unsigned char *out, size_t *out_length, size_t room) = 0;
    void destroy(bool free_it)
    {
        if (free_it)
            delete this;
    }
};

class PK11Context_CKM_DES_ECB_CKA_ENCRYPT : public PK11Context {
public:
    explicit PK11Context_CKM_DES_ECB_CKA_ENCRYPT(const unsigned char key[8])
    {
        DES_cblock block;
        std::memcpy(block, key, 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        DES_set_key_unchecked(&block, &m_schedule);
#pragma GCC diagnostic pop
        OPENSSL_cleanse(block, sizeof(block));
    }
    ~PK11Context_CKM_DES_ECB_CKA_ENCRYPT() override { OPENSSL_cleanse(&m_schedule, sizeof(m_schedule)); }
    int digest_update(const unsigned char *, size_t) override { return -1; }
    int cipher_op(unsigned char *out, size_t *out_length, size_t room, const unsigned char *in,
                  size_t in_length) override
    {
        if (in_length != 8 || room < 8)
            return -1;
        DES_cblock input;
        DES_cblock output;
        std::memcpy(input, in, 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        DES_ecb_encrypt(&input, &output, &m_schedule, DES_ENCRYPT);
#pragma GCC diagnostic pop
        std::memcpy(out, output, 8);
        *out_length = 8;
        return 0;
    }
    int digest_begin() override { return -1; }
    int digest_final(unsigned char *, size_t *, size_t) override { return 0; }

private:
    DES_key_schedule m_schedule;
};

class PK11Context_Digest_SEC_OID_MD5 : public PK11Context {
public:
    int digest_update(const unsigned char *data, size_t length) override
    {
        m_md5.update(data, length);
        return 0;
    }
    int cipher_op(unsigned char *, size_t *, size_t, const unsigned char *, size_t) override { return -1; }
    int digest_begin() override
    {
        m_md5.clear();
        return 0;
    }
    int digest_final(unsigned char *out, size_t *out_length, size_t room) override
    {
        if (room < 16)
            return -1;
        std::string digest = m_md5.finish();
        std::memcpy(out, digest.data(), 16);
        *out_length = 16;
        return 0;
    }

private:
    xstd::md5 m_md5;
};

// Seven key bits in each byte, the low bit set for odd parity.
void spread_des_key(const unsigned char in[7], unsigned char out[8])
{
    out[0] = in[0];
    out[1] = (unsigned char)((in[0] << 7) | (in[1] >> 1));
    out[2] = (unsigned char)((in[1] << 6) | (in[2] >> 2));
    out[3] = (unsigned char)((in[2] << 5) | (in[3] >> 3));
    out[4] = (unsigned char)((in[3] << 4) | (in[4] >> 4));
    out[5] = (unsigned char)((in[4] << 3) | (in[5] >> 5));
    out[6] = (unsigned char)((in[5] << 2) | (in[6] >> 6));
    out[7] = (unsigned char)(in[6] << 1);
    for (int i = 0; i < 8; ++i) {
        unsigned char b = out[i] & 0xfe;
        int ones = __builtin_popcount(b);
        out[i] = (unsigned char)(b | (ones % 2 == 0 ? 1 : 0));
    }
}

std::string utf16le(const std::string &utf8)
{
    std::string out;
    xstd::llvm_convert_utf8_to_utf16(utf8, out, true);
    return out;
}

std::string utf8_from_utf16le(const std::string &utf16)
{
    std::wstring wide;
    xstd::llvm_convert_utf16_to_w(utf16, true, wide);
    std::string out;
    xstd::llvm_convert_w_to_utf8(wide, out);
    return out;
}

void put16(std::string &m, size_t at, uint32_t v)
{
    m[at] = char(v & 0xff);
    m[at + 1] = char((v >> 8) & 0xff);
}

void put32(std::string &m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

uint32_t get32(const std::string &m, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (unsigned char)m[at + size_t(i)];
    return v;
}

void security_buffer(std::string &m, size_t at, size_t length, size_t offset)
{
    put16(m, at, uint32_t(length));
    put16(m, at + 2, uint32_t(length));
    put32(m, at + 4, uint32_t(offset));
}

const char signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Holds the credentials for one message as UTF-16LE units and a 0 unit; the
// password is wiped when the module goes.
class nsNTLMAuthModule {
public:
    virtual ~nsNTLMAuthModule()
    {
        OPENSSL_cleanse(m_password.data(), m_password.size() * sizeof(uint16_t));
    }

    void set(const std::string &domain, const std::string &user, const std::string &password)
    {
        assign(m_domain, utf16le(domain));
        assign(m_user, utf16le(user));
        std::string p = utf16le(password);
        assign(m_password, p);
        OPENSSL_cleanse(p.data(), p.size());
    }

    // The type 1 message without a challenge; the type 3 message for one, or
    // empty when the challenge cannot be answered.
    std::string message(const std::string *challenge, const std::string &host,
                        const unsigned char *client_challenge) const
    {
        if (!challenge) {
            std::string m(32, '\0');
            std::memcpy(m.data(), signature, 8);
            put32(m, 8, 1);
            put32(m, 12, negotiate_flags);
            return m;
        }
        const std::string &c = *challenge;
        if (c.size() < 32 || std::memcmp(c.data(), signature, 8) != 0 || get32(c, 8) != 2)
            return std::string();
        uint32_t flags = get32(c, 20);
        const std::string server_challenge = c.substr(24, 8);
        bool unicode = (flags & flag_unicode) != 0;

        std::string domain = bytes(m_domain);
        std::string user = bytes(m_user);
        std::string wire_host;
        if (unicode) {
            for (char ch : host) {
                wire_host += ch;
                wire_host += '\0';
            }
        } else {
            domain = utf8_from_utf16le(domain);
            user = utf8_from_utf16le(user);
            wire_host = host;
        }

        std::string password = bytes(m_password);
        std::string nt_hash = xstd::get_md4(password);
        OPENSSL_cleanse(password.data(), password.size());

        std::string lm_response;
        std::string nt_response;
        if (flags & flag_ntlm2_key) {
            unsigned char cc[8];
            if (client_challenge)
                std::memcpy(cc, client_challenge, 8);
            else
                xstd::crypto_random_bytes(cc, 8, true);
            lm_response.assign(reinterpret_cast<const char *>(cc), 8);
            lm_response.append(16, '\0');
            PK11Context *md5 = new PK11Context_Digest_SEC_OID_MD5;
            unsigned char digest[16];
            size_t length = 0;
            md5->digest_begin();
            md5->digest_update(reinterpret_cast<const unsigned char *>(server_challenge.data()), 8);
            md5->digest_update(cc, 8);
            int status = md5->digest_final(digest, &length, sizeof(digest));
            md5->destroy(true);
            if (status != 0)
                return std::string();
            nt_response = xnet::ntlm_desl(nt_hash, std::string(reinterpret_cast<const char *>(digest), 8));
        } else {
            nt_response = xnet::ntlm_desl(nt_hash, server_challenge);
            lm_response = nt_response;
        }
        OPENSSL_cleanse(nt_hash.data(), nt_hash.size());
        if (nt_response.size() != 24)
            return std::string();

        size_t d = domain.size(), u = user.size(), h = wire_host.size();
        std::string m(64, '\0');
        std::memcpy(m.data(), signature, 8);
        put32(m, 8, 3);
        security_buffer(m, 12, 24, 64 + d + u + h);
        security_buffer(m, 20, 24, 64 + d + u + h + 24);
        security_buffer(m, 28, d, 64);
        security_buffer(m, 36, u, 64 + d);
        security_buffer(m, 44, h, 64 + d + u);
        put32(m, 60, flags & negotiate_flags);
        m += domain;
        m += user;
        m += wire_host;
        m += lm_response;
        m += nt_response;
        return m;
    }

private:
    static void assign(std::vector<uint16_t> &units, const std::string &le)
    {
        units.clear();
        for (size_t i = 0; i + 1 < le.size(); i += 2)
            units.push_back(uint16_t((unsigned char)le[i] | ((unsigned char)le[i + 1] << 8)));
        units.push_back(0);
    }
    // The little-endian bytes without the 0 unit.
    static std::string bytes(const std::vector<uint16_t> &units)
    {
        std::string out;
        for (size_t i = 0; i + 1 < units.size(); ++i) {
            out += char(units[i] & 0xff);
            out += char(units[i] >> 8);
        }
        return out;
    }

    std::vector<uint16_t> m_domain{0};
    std::vector<uint16_t> m_user{0};
    std::vector<uint16_t> m_password{0};
};

std::string field_value(const std::string &message)
{
    if (message.empty())
        return "NTLM ";
    return "NTLM " + xstd::encode_base64(message.data(), message.size()).to_string();
}

} // namespace

namespace xnet {

std::string ntlm_desl(const std::string &hash16, const std::string &value8)
{
    if (hash16.size() != 16 || value8.size() != 8)
        return std::string();
    unsigned char material[21] = {};
    std::memcpy(material, hash16.data(), 16);
    std::string out;
    for (int i = 0; i < 3; ++i) {
        unsigned char key[8];
        spread_des_key(material + 7 * i, key);
        PK11Context *des = new PK11Context_CKM_DES_ECB_CKA_ENCRYPT(key);
        unsigned char block[8];
        size_t length = 0;
        int status = des->cipher_op(block, &length, sizeof(block),
                                    reinterpret_cast<const unsigned char *>(value8.data()), 8);
        des->destroy(true);
        OPENSSL_cleanse(key, sizeof(key));
        if (status != 0)
            return std::string();
        out.append(reinterpret_cast<const char *>(block), 8);
    }
    OPENSSL_cleanse(material, sizeof(material));
    return out;
}

std::string ntlm_type1_message()
{
    return nsNTLMAuthModule().message(nullptr, std::string(), nullptr);
}

std::string ntlm_type3_message(const std::string &challenge, const std::string &domain, const std::string &user,
                               const std::string &password, const std::string &host,
                               const unsigned char *client_challenge)
{
    auto module = std::make_unique<nsNTLMAuthModule>();
    module->set(domain, user, password);
    return module->message(&challenge, host, client_challenge);
}

void set_ntlm_ff_auth1(xstd::http &request, bool proxy)
{
    request.set_field(get_field_authorization(proxy), field_value(ntlm_type1_message()));
}

void set_ntlm_ff_auth3(xstd::http &request, bool proxy, const xstd::http &response, const std::string &domain,
                       const std::string &user, const std::string &password)
{
    std::vector<std::string> words;
    get_tokens(&words, response.get_field(get_field_authenticate(proxy)), ' ');
    if (words.size() != 2 || strcasecmp(words[0].c_str(), "ntlm") != 0)
        xstd::exception_gen::thr("/xnet/set_ntlm_ff_auth3", "No message type 2 response found");
    std::string challenge = words[1];
    xstd::decode_base64(challenge);

    std::string message;
    char host[256] = {};
    if (gethostname(host, sizeof(host)) == 0 && std::strlen(host) < sizeof(host) - 1)
        message = ntlm_type3_message(challenge, domain, user, password, host);
    request.set_field(get_field_authorization(proxy), field_value(message));
}

} // namespace xnet
