#include "pack_writer.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>

#include <lzma/LzmaEnc.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <stdexcept>

namespace mirn_pack {

namespace {

void *sdk_alloc(void *, size_t size) { return std::malloc(size); }
void sdk_free(void *, void *address) { std::free(address); }
ISzAlloc g_alloc = {sdk_alloc, sdk_free};

void put32(std::string &out, unsigned long value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

int random_callback(void *context, unsigned char *buffer, size_t length)
{
    return xstd::rnd_f(context, buffer, length);
}

struct private_key {
    mbedtls_pk_context pk;
    explicit private_key(const std::string &path)
    {
        mbedtls_pk_init(&pk);
        std::string file = path.empty() ? test_key_path() : path;
        if (mbedtls_pk_parse_keyfile(&pk, file.c_str(), nullptr) != 0 || !mbedtls_pk_can_do(&pk, MBEDTLS_PK_RSA)) {
            mbedtls_pk_free(&pk);
            throw std::runtime_error("cannot read RSA private key " + file);
        }
    }
    ~private_key() { mbedtls_pk_free(&pk); }
    mbedtls_rsa_context *rsa() { return mbedtls_pk_rsa(pk); }
};

std::string number_bytes(const mbedtls_mpi &number)
{
    std::string bytes(mbedtls_mpi_size(&number), '\0');
    mbedtls_mpi_write_binary(&number, reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    return bytes;
}

void put_blob_number(std::string &out, const std::string &bytes)
{
    out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out += bytes;
}

} // namespace

std::string test_key_path() { return MIRN_PACK_TEST_KEY; }

std::string lzma_alone(const std::string &data, int level)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    // A dictionary no larger than the data keeps the decoder's needs small.
    props.dictSize = 1u << 16;
    while (props.dictSize < data.size() && props.dictSize < (1u << 24))
        props.dictSize <<= 1;
    LzmaEncProps_Normalize(&props);

    std::string out(13, '\0');
    size_t room = data.size() + data.size() / 3 + 4096;
    out.resize(13 + room);
    SizeT dest_length = room;
    unsigned char header[5];
    SizeT header_length = sizeof header;
    SRes res = LzmaEncode(reinterpret_cast<Byte *>(&out[13]), &dest_length,
                          reinterpret_cast<const Byte *>(data.data()), data.size(), &props, header, &header_length,
                          0, nullptr, &g_alloc, &g_alloc);
    if (res != SZ_OK || header_length != 5)
        throw std::runtime_error("LzmaEncode failed: " + std::to_string(res));
    out.resize(13 + dest_length);
    for (int i = 0; i < 5; ++i)
        out[i] = static_cast<char>(header[i]);
    unsigned long long size = data.size();
    for (int i = 0; i < 8; ++i)
        out[5 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}

std::string tar_string(const std::string &text)
{
    std::string out;
    put32(out, text.size());
    return out + text;
}

std::string tar_count(unsigned long count)
{
    std::string out;
    put32(out, count);
    return out;
}

std::string minitar(const std::string &root, const file_list &files)
{
    std::string out = tar_string(root) + tar_count(files.size());
    for (const auto &[name, data] : files)
        out += tar_string(name) + tar_string(data);
    return out;
}

std::string sign_entries(const std::map<std::string, std::string> &entries, const std::string *payload,
                         const std::string &key_pem_path)
{
    std::map<std::string, std::string> covered(entries);
    covered.erase("signature");
    std::string text = ::join_map(covered);
    if (payload)
        text.push_back('\0');
    xstd::sha512 hash;
    hash.update(text.data(), text.size());
    if (payload)
        hash.update(payload->data(), payload->size());
    std::string digest = hash.finish();

    private_key key(key_pem_path);
    std::string signature(key.rsa()->len, '\0');
    int res = mbedtls_rsa_pkcs1_sign(key.rsa(), random_callback, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                     static_cast<unsigned int>(digest.size()),
                                     reinterpret_cast<const unsigned char *>(digest.data()),
                                     reinterpret_cast<unsigned char *>(signature.data()));
    if (res != 0)
        throw std::runtime_error("signing failed: " + std::to_string(res));
    return xstd::encode_base64(signature.data(), signature.size()).to_string();
}

std::string signed_file(std::map<std::string, std::string> entries, const std::string *payload,
                        const std::string &key_pem_path)
{
    entries["signature"] = sign_entries(entries, payload, key_pem_path);
    std::string out = ::join_map(entries);
    if (payload) {
        out.push_back('\0');
        out += *payload;
    }
    return out;
}

std::string public_key_blob(const std::string &key_pem_path)
{
    private_key key(key_pem_path);
    std::string out;
    put_blob_number(out, number_bytes(key.rsa()->N));
    put_blob_number(out, number_bytes(key.rsa()->E));
    return out;
}

std::string program_digest(const std::vector<program_part> &parts)
{
    xstd::sha512 h;
    for (const program_part &p : parts)
        h.update(p.bytes.data(), p.bytes.size());
    return h.finish();
}

std::string program_package(const std::vector<program_part> &parts, int type, std::string digest)
{
    if (digest.empty())
        digest = program_digest(parts);
    mirn::netbuf p;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        mirn_packet<bool>::push(p, it->no_cache);
        mirn_packet<mirn::netbuf>::push(p, mirn::netbuf());
        if (it->inline_part)
            mirn_packet<mirn::netbuf>::push(p, mirn::netbuf::from_string(it->bytes));
        else
            mirn_packet<std::string>::push(p, xstd::get_md5(it->bytes));
        mirn_packet<bool>::push(p, it->inline_part);
    }
    mirn_packet<unsigned long long>::push(p, static_cast<unsigned long long>(parts.size()));
    mirn_packet<std::string>::push(p, digest);
    mirn::netbuf extension;
    mirn_packet<int>::push(extension, type);
    mirn_packet<mirn::netbuf>::push(extension, mirn::netbuf());
    mirn_packet<mirn::netbuf>::push(p, extension);
    return p.to_string();
}

} // namespace mirn_pack
