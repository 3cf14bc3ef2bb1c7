#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/kv_keys.h>
#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include "../support/test_helpers.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

using entries_t = std::map<std::string, std::string>;

namespace {

using mirn_test::what_of;

const std::string &test_blob()
{
    static const std::string blob = mirn_pack::public_key_blob();
    return blob;
}

// An RSA PKCS#1 v1.5 signature of the SHA-512 digest of `data`, the digest
// signed as it is, made with OpenSSL and the test key: independent of the
// library's own signer, so it pins the bytes that are signed.
std::string openssl_signature(const std::string &data)
{
    unsigned char digest[64];
    unsigned int digest_length = 0;
    EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_sha512(), nullptr);
    FILE *f = std::fopen(mirn_pack::test_key_path().c_str(), "r");
    if (!f)
        return std::string();
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string out;
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t length = 0;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, digest, digest_length) == 1) {
        out.resize(length);
        if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, digest, digest_length) == 1)
            out.resize(length);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < out.size(); i += 3) {
        const unsigned v = (unsigned char)out[i] << 16 | (i + 1 < out.size() ? (unsigned char)out[i + 1] << 8 : 0) |
                           (i + 2 < out.size() ? (unsigned char)out[i + 2] : 0);
        text += table[v >> 18 & 63];
        text += table[v >> 12 & 63];
        text += i + 1 < out.size() ? table[v >> 6 & 63] : '=';
        text += i + 2 < out.size() ? table[v & 63] : '=';
    }
    return text;
}

} // namespace

// What is signed, as bytes: every entry but "signature" in key order as
// key=value and a line feed, then a NUL and the payload when there is one.
TEST(KvFile, SignedBytesAreTheSortedEntriesThenANulAndThePayload)
{
    const std::string payload("P\0K", 3);
    const struct {
        const char *golden;
        size_t length;
        bool with_payload;
        bool verifies;
    } rows[] = {
        {"a=1\nb=2\nsignature_key=development\n\0P\0K", 38, true, true},
        {"a=1\nb=2\nsignature_key=development\n", 34, false, true},
        // Not what is signed: file order, no NUL, a line feed too many.
        {"b=2\na=1\nsignature_key=development\n\0P\0K", 38, true, false},
        {"a=1\nb=2\nsignature_key=development\nP\0K", 37, true, false},
        {"a=1\nb=2\nsignature_key=development\n\n\0P\0K", 39, true, false},
    };
    for (const auto &row : rows) {
        const std::string golden(row.golden, row.length);
        entries_t entries{{"b", "2"}, {"a", "1"}, {"signature_key", "development"}};
        entries["signature"] = openssl_signature(golden);
        ASSERT_FALSE(entries["signature"].empty());
        EXPECT_EQ(mirn::kv_verify(test_blob(), entries, row.with_payload ? &payload : nullptr), row.verifies)
            << golden;
    }
}

TEST(KvFile, LoadingTrimsSplitsAtNulAndReplacesKeys)
{
    entries_t entries{{"old", "kept"}, {"b", "replaced"}};
    std::string payload;
    const char text[] = "b = 2\r\na=1\n\n k=a=b\rempty=\n\0c=3\nXY";
    mirn::kv_load_content(std::string(text, sizeof text - 1), entries, &payload);
    EXPECT_EQ(entries, (entries_t{{"a", "1"}, {"b", "2"}, {"empty", ""}, {"k", "a=b"}, {"old", "kept"}}));
    EXPECT_EQ(payload, "c=3\nXY"); // "=" lines after the NUL are payload

    entries_t partial;
    EXPECT_NE(what_of([&] { mirn::kv_load_content("a=1\n=x\nb=2", partial); }).find("parse_map_line"),
              std::string::npos);
    EXPECT_EQ(partial, (entries_t{{"a", "1"}}));
    EXPECT_NE(what_of([&] { mirn::kv_load_content("a=1\n   \n", partial); }).find("parse_map_line"),
              std::string::npos);

    entries_t no_nul;
    EXPECT_NE(what_of([&] { mirn::kv_load_content("a=1\nb=2", no_nul, &payload); }).find("kv_load_content"),
              std::string::npos);
    EXPECT_EQ(no_nul.size(), 2u);
}

TEST(KvFile, KeyChoiceIsExact)
{
    EXPECT_EQ(mirn::kv_verify_get_key({{"signature_key", "development"}}), 1);
    EXPECT_EQ(mirn::kv_verify_get_key({{"signature_key", "Development"}}), 0);
    EXPECT_EQ(mirn::kv_verify_get_key({{"signature_key", "production"}}), 0);
    EXPECT_EQ(mirn::kv_verify_get_key({}), 0);
}

// The signer covers the trimmed, sorted entries: white space and line ends
// in the file do not matter, every byte of an entry or the payload does.
TEST(KvFile, SignedDefinitionVerifiesAndEveryFlippedByteFails)
{
    std::string payload("\x01\x02payload\0bytes", 15);
    entries_t signed_entries{{"a", "1"}, {"b", "2"}, {"signature_key", "development"}};
    std::string file = mirn_pack::signed_file(signed_entries, &payload);

    entries_t entries;
    std::string loaded_payload;
    mirn::kv_load_content(file, entries, &loaded_payload);
    ASSERT_EQ(loaded_payload, payload);
    EXPECT_TRUE(mirn::kv_verify(test_blob(), entries, &loaded_payload));
    EXPECT_FALSE(mirn::kv_verify(test_blob(), entries)); // the payload is part of what was signed

    // Re-laid-out text: same entries, other white space and line ends.
    std::string relaid = " b = 2 \r\n\r\na\t=1\rsignature_key=development\nsignature = " + entries["signature"] +
                         std::string(1, '\0') + payload;
    entries_t again;
    std::string again_payload;
    mirn::kv_load_content(relaid, again, &again_payload);
    EXPECT_TRUE(mirn::kv_verify(test_blob(), again, &again_payload));

    size_t nul = file.find('\0');
    size_t checked = 0;
    for (size_t i = 0; i < file.size(); ++i) {
        std::string flipped = file;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        entries_t e;
        std::string p;
        try {
            mirn::kv_load_content(flipped, e, &p);
        } catch (const mirn::exception &) {
            continue; // no longer a well-formed file: refused before the check
        }
        // A flipped bit inside the Base64 padding or past the last group can
        // leave the signature bytes as they were; any change of a signed byte
        // or of the decoded signature must fail.
        if (e == entries && p == payload)
            continue;
        ++checked;
        EXPECT_FALSE(mirn::kv_verify(test_blob(), e, &p)) << "byte " << i << (i > nul ? " (payload)" : "");
    }
    EXPECT_GT(checked, file.size() * 3 / 4);
}

TEST(KvFile, SignatureEdgeCases)
{
    std::string empty_payload;
    // Only the signature entry: the signed bytes are a NUL and the payload.
    entries_t only{{"signature", mirn_pack::sign_entries({}, &empty_payload)}};
    EXPECT_TRUE(mirn::kv_verify(test_blob(), only, &empty_payload));
    EXPECT_FALSE(mirn::kv_verify(test_blob(), only));
    EXPECT_FALSE(mirn::kv_verify(test_blob(), {{"a", "1"}}));
    EXPECT_FALSE(mirn::kv_verify(test_blob(), {{"signature", "not base64 !"}}));

    // A 512-byte signature against a 256-byte modulus, and broken blobs.
    std::string small_blob = std::string("\x01\x00", 2) + std::string(255, '\x7f') + "\x01" +
                             std::string("\x00\x03\x01\x00\x01", 5);
    EXPECT_FALSE(mirn::kv_verify(small_blob, only, &empty_payload));
    for (const std::string &blob : {std::string(), std::string("\x02"), test_blob().substr(0, 300),
                                    test_blob().substr(0, 515), std::string("\x00\x00\x00\x00", 4)}) {
        EXPECT_FALSE(mirn::kv_verify(blob, only, &empty_payload)) << blob.size();
    }
    // Bytes after the exponent are ignored.
    EXPECT_TRUE(mirn::kv_verify(test_blob() + "trailing", only, &empty_payload));
    EXPECT_EQ(test_blob().size(), 519u);
    EXPECT_EQ(mirn::kv_production_key().size(), 519u);
}

// A release build trusts only the production key; the development and test
// keys count only in a build configured for them.
TEST(KvFile, TrustedKeyDependsOnTheBuild)
{
    std::string payload = "pkg";
    entries_t development{{"name", "x"}, {"signature_key", "development"}};
    entries_t production{{"name", "x"}};
    mirn::kv_load_content(mirn_pack::signed_file(development, &payload), development);
    mirn::kv_load_content(mirn_pack::signed_file(production, &payload), production);
#if QEL_DEVELOPMENT_KEYS
    EXPECT_TRUE(mirn::kv_verify_trusted(development, &payload));
    EXPECT_EQ(mirn::kv_development_keys().size(), 2u);
#else
    EXPECT_FALSE(mirn::kv_verify_trusted(development, &payload));
    EXPECT_TRUE(mirn::kv_development_keys().empty());
#endif
    // The test key never passes as the production key.
    EXPECT_FALSE(mirn::kv_verify_trusted(production, &payload));
}

TEST(KvFile, LoadFile)
{
    char dir[] = "/tmp/kv-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/def.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << "name = tool\n" << '\0' << "PAYLOAD";
    }
    entries_t entries;
    std::string payload;
    mirn::kv_load_file(path, entries, &payload);
    EXPECT_EQ(entries, (entries_t{{"name", "tool"}}));
    EXPECT_EQ(payload, "PAYLOAD");
    { std::ofstream truncate(path, std::ios::trunc); }
    EXPECT_NE(what_of([&] { mirn::kv_load_file(path, entries); }), "no error");
    EXPECT_NE(what_of([&] { mirn::kv_load_file(std::string(dir) + "/missing", entries); }), "no error");
    std::remove(path.c_str());
    rmdir(dir);
}
