#pragma once
// Writes file-system events in the byte form of the kernel's event device:
// little-endian and packed, each event a 32-bit type word and a 32-bit
// process id, then arguments (16-bit type, 16-bit length, data) up to a lone
// 16-bit 0xB33F. A dropped-events record is the type word 999 in 10 bytes.
// The event sources of the file-operation logger hand out their reads in
// this form, and tests build streams with it.
#include <cstdint>
#include <string>

namespace fse {

constexpr uint32_t CREATE_FILE = 0, DELETE = 1, STAT_CHANGED = 2, RENAME = 3, CONTENT_MODIFIED = 4, EXCHANGE = 5,
                   FINDER_INFO_CHANGED = 6, CREATE_DIR = 7, CHOWN = 8, XATTR_MODIFIED = 9, XATTR_REMOVED = 10;
constexpr uint32_t EVENT_COUNT = 11;
constexpr uint32_t DROPPED = 999;
constexpr size_t DROPPED_SIZE = 10;
constexpr uint16_t ARG_VNODE = 1, ARG_STRING = 2, ARG_PATH = 3, ARG_INT32 = 4, ARG_INT64 = 5, ARG_RAW = 6,
                   ARG_INO = 7, ARG_UID = 8, ARG_DEV = 9, ARG_MODE = 10, ARG_GID = 11;
constexpr uint16_t ARG_DONE = 0xB33F;
// Ours, beyond the device's types: the name of the process that caused the
// event (NUL-terminated, empty when it was gone), taken as the event was
// read, while the pid still named that process. A reader that does not know
// it skips it by its length like any unknown argument.
constexpr uint16_t ARG_PROCESS_NAME = 0x0100;

} // namespace fse

class CFSEventEncoder
{
public:
    // Starts an event; add its arguments, then end().
    CFSEventEncoder &begin(uint32_t typeWord, uint32_t pid);
    // A path argument (string by default), NUL-terminated.
    CFSEventEncoder &path(const std::string &path, uint16_t type = fse::ARG_STRING);
    CFSEventEncoder &u32(uint16_t type, uint32_t value);
    CFSEventEncoder &u64(uint16_t type, uint64_t value);
    CFSEventEncoder &raw(uint16_t type, const std::string &bytes);
    CFSEventEncoder &end();
    CFSEventEncoder &dropped();

    // A whole event with its paths and the extended information a real
    // stream carries (inode, mode, uid), and the causing process's name when
    // the source knows it.
    CFSEventEncoder &event(uint32_t type, uint32_t pid, const std::string &first, const std::string &second = {},
                           const std::string *processName = nullptr);

    const std::string &bytes() const { return mBytes; }
    std::string take();
    size_t size() const { return mBytes.size(); }

private:
    void put(uint64_t value, int bytes);
    std::string mBytes;
};
