#pragma once
// Message digests over Mbed TLS: one interface for the streaming hashes
// (SHA-1, SHA-512, MD5) and one-shot MD4 and MD5 of a text.
//
// A hash object is started by its constructor and ready to be fed; finish()
// gives the binary digest of everything fed since the last start and does
// not restart it, so an object is cleared before it is fed again. Objects
// belong to one thread at a time. Digests are binary; use xstd::hexcode for
// text.
#include <cstddef>
#include <string>

namespace mirn {
class netbuf;
}

namespace xstd {

class crypto_hash_common {
public:
    virtual ~crypto_hash_common() = default;
    virtual void clear() = 0;
    virtual void update(const void *data, size_t length) = 0;
    virtual std::string finish() = 0;

    // Feeds every contiguous piece of the buffer in order.
    void update(const mirn::netbuf &data);

protected:
    crypto_hash_common() = default;
    crypto_hash_common(const crypto_hash_common &) = delete;
    crypto_hash_common &operator=(const crypto_hash_common &) = delete;
};

class sha1 : public crypto_hash_common {
public:
    sha1();
    ~sha1() override;
    void clear() override;
    void update(const void *data, size_t length) override;
    using crypto_hash_common::update;
    std::string finish() override; // 20 bytes

private:
    void *m_context;
};

class sha512 : public crypto_hash_common {
public:
    sha512();
    ~sha512() override;
    void clear() override;
    void update(const void *data, size_t length) override;
    using crypto_hash_common::update;
    std::string finish() override; // 64 bytes

private:
    void *m_context;
};

class md5 : public crypto_hash_common {
public:
    md5();
    ~md5() override;
    void clear() override;
    void update(const void *data, size_t length) override;
    using crypto_hash_common::update;
    std::string finish() override; // 16 bytes

private:
    void *m_context;
};

// The 16-byte binary digests of a whole text.
std::string get_md4(const std::string &text);
std::string get_md5(const std::string &text);

} // namespace xstd
