#pragma once
// One message of the socket layer, header and body contiguous in one byte
// array. A subclass decides the layout: `getHeaderInfo` sizes the array for
// the header, `getBodyInfo` (once the header is filled) for the whole message.
#include <cstdint>
#include <vector>

class CZQIOBuffer
{
public:
    virtual ~CZQIOBuffer() = default;

    virtual bool getHeaderInfo(uint8_t *&start, int64_t &length) = 0;
    // `start` is null when the message has no body.
    virtual bool getBodyInfo(uint8_t *&start, int64_t &length) = 0;

    std::vector<uint8_t> &bytes() { return mBytes; }
    const std::vector<uint8_t> &bytes() const { return mBytes; }

protected:
    std::vector<uint8_t> mBytes;
};
