#include "CYNX2LocalIOBuffer.h"

#include <cstring>
#include <new>

bool CYNX2LocalIOBuffer::getHeaderInfo(uint8_t *&start, int64_t &length)
{
    try {
        mBytes.assign(kHeaderLength, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    start = mBytes.data();
    length = kHeaderLength;
    return true;
}

bool CYNX2LocalIOBuffer::getBodyInfo(uint8_t *&start, int64_t &length)
{
    if (mBytes.size() < static_cast<size_t>(kHeaderLength))
        return false;
    const uint64_t total = getTotalLength();
    if (total < static_cast<uint64_t>(kHeaderLength) || total > kMaxMessageLength)
        return false;
    try {
        mBytes.resize(static_cast<size_t>(total));
    } catch (const std::bad_alloc &) {
        return false;
    }
    length = static_cast<int64_t>(total) - kHeaderLength;
    start = length > 0 ? mBytes.data() + kHeaderLength : nullptr;
    return true;
}

void CYNX2LocalIOBuffer::compose(uint64_t category, uint64_t command, const std::vector<uint8_t> &body)
{
    uint8_t *start = nullptr;
    int64_t length = 0;
    getHeaderInfo(start, length);
    const uint64_t header[3] = {uint64_t(kHeaderLength) + body.size(), category, command};
    std::memcpy(start, header, sizeof(header));
    if (getBodyInfo(start, length) && start)
        std::memcpy(start, body.data(), body.size());
}

std::vector<uint8_t> CYNX2LocalIOBuffer::getBody() const
{
    if (mBytes.size() <= static_cast<size_t>(kHeaderLength))
        return {};
    return std::vector<uint8_t>(mBytes.begin() + kHeaderLength, mBytes.end());
}

uint64_t CYNX2LocalIOBuffer::field(size_t offset) const
{
    uint64_t value = 0;
    if (mBytes.size() >= offset + sizeof(value))
        std::memcpy(&value, mBytes.data() + offset, sizeof(value));
    return value;
}
