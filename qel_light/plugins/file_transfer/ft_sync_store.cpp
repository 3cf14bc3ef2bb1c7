/*
 * Converts the store between a map and its packed bytes, and reads or replaces the store file in a
 * folder given by descriptor. Packing pushes in map order and parsing pops from the end, so the
 * count comes off first and the entries come back last to first. A change is made by reading the
 * whole map, altering it and writing it all again through a temporary file that is renamed into
 * place.
 */
#include "ft_sync_store.h"

#include "ft_fs.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/crypto_random.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ft {

namespace {
constexpr size_t k_store_limit = size_t(64) << 20;
}

sync_map parse_sync_store(const std::string &bytes)
{
    std::string p = bytes;
    unsigned int count = 0;
    // Pushed last, so popped first. With 400 bytes left after it, a count of up to 101 passes the
    // test below, which keeps the loop in proportion to the input.
    mirn_packet<unsigned int>::pop(p, count);
    // Every entry takes at least four bytes: no count beyond that is real.
    if (count > p.size() / 4 + 1)
        throw mirn::exception("sync store count");
    sync_map out;
    for (unsigned int i = 0; i < count; ++i) {
        mirn::netbuf record;
        std::string name;
        mirn_packet<mirn::netbuf>::pop(p, record);
        mirn_packet<std::string>::pop(p, name);
        // Entries come off in reverse, so of two with the same name the one nearer the start of
        // the bytes is kept.
        out[name] = record.to_string();
    }
    return out;
}

std::string pack_sync_store(const sync_map &entries)
{
    mirn::netbuf b;
    for (const auto &[name, record] : entries) {
        mirn_packet<std::string>::push(b, name);
        mirn_packet<mirn::netbuf>::push(b, mirn::netbuf::from_string(record));
    }
    mirn_packet<unsigned int>::push(b, (unsigned int)entries.size());
    return b.to_string();
}

std::string pack_record(const sync_record &r)
{
    // The same layout that a synchronising sender gives the lower part of its file message, so the
    // receiver can store what remains after popping path and kind as a record without repacking
    // it. parse_record must pop in exactly the reverse order.
    mirn::netbuf b;
    mirn_packet<long>::push(b, long(r.folder));
    mirn_packet<long>::push(b, long(r.ctime));
    mirn_packet<long>::push(b, long(r.mtime));
    mirn_packet<unsigned long long>::push(b, r.size);
    return b.to_string();
}

sync_record parse_record(const std::string &bytes)
{
    std::string p = bytes;
    sync_record r;
    long v = 0;
    mirn_packet<unsigned long long>::pop(p, r.size);
    mirn_packet<long>::pop(p, v);
    r.mtime = v;
    mirn_packet<long>::pop(p, v);
    r.ctime = v;
    mirn_packet<long>::pop(p, v);
    r.folder = v;
    return r;
}

sync_map read_sync_store(int dir)
{
    fd_t f(::openat(dir, k_sync_store, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f)
        return {};
    std::string bytes;
    char piece[8192];
    for (;;) {
        const ssize_t n = ::read(f.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        // A partly read file is of no use, because the count that parsing needs first stands at
        // its end.
        if (n < 0)
            return {};
        if (n == 0)
            break;
        bytes.append(piece, size_t(n));
        if (bytes.size() > k_store_limit)
            return {};
    }
    try {
        return parse_sync_store(bytes);
    } catch (...) {
        return {};
    }
}

bool write_sync_store(int dir, const sync_map &entries, std::string &error)
{
    const std::string bytes = pack_sync_store(entries);
    unsigned char r[8];
    xstd::crypto_random_bytes(r, int(sizeof r), true);
    char temp[48];
    std::snprintf(temp, sizeof temp, ".file.sync.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3], r[4],
                  r[5], r[6], r[7]);
    // Made in the same folder, so the rename below stays within one file system.
    fd_t f(::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // A write may take fewer bytes than asked, so it goes on from where the last one stopped.
    while (done < bytes.size()) {
        const ssize_t w = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = std::strerror(errno);
            ::unlinkat(dir, temp, 0);
            return false;
        }
        done += size_t(w);
    }
    // Closes the file before the rename, which then swaps the whole content in one step: a reader
    // opening the name gets the old store or the new one, not a half-written one.
    f = fd_t();
    if (::renameat(dir, temp, dir, k_sync_store) != 0) {
        error = std::strerror(errno);
        ::unlinkat(dir, temp, 0);
        return false;
    }
    return true;
}

} // namespace ft
