#include "CFSEventEncoder.h"

#include <utility>

void CFSEventEncoder::put(uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        mBytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

CFSEventEncoder &CFSEventEncoder::begin(uint32_t typeWord, uint32_t pid)
{
    put(typeWord, 4);
    put(pid, 4);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::path(const std::string &path, uint16_t type)
{
    std::string data = path;
    data += '\0';
    return raw(type, data);
}

CFSEventEncoder &CFSEventEncoder::u32(uint16_t type, uint32_t value)
{
    put(type, 2);
    put(4, 2);
    put(value, 4);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::u64(uint16_t type, uint64_t value)
{
    put(type, 2);
    put(8, 2);
    put(value, 8);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::raw(uint16_t type, const std::string &bytes)
{
    put(type, 2);
    put(bytes.size() & 0xFFFF, 2);
    mBytes.append(bytes, 0, bytes.size() & 0xFFFF);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::end()
{
    put(fse::ARG_DONE, 2);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::dropped()
{
    put(fse::DROPPED, 4);
    put(0, fse::DROPPED_SIZE - 4);
    return *this;
}

CFSEventEncoder &CFSEventEncoder::event(uint32_t type, uint32_t pid, const std::string &first, const std::string &second,
                                        const std::string *processName)
{
    begin(type, pid).path(first).u64(fse::ARG_INO, 0).u32(fse::ARG_MODE, 0100644).u32(fse::ARG_UID, 0);
    if (!second.empty())
        path(second).u64(fse::ARG_INO, 0);
    if (processName)
        path(*processName, fse::ARG_PROCESS_NAME);
    return end();
}

std::string CFSEventEncoder::take()
{
    return std::exchange(mBytes, std::string());
}
