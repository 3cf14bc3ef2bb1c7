#pragma once
// The agent's local socket message: a 24-byte header of three unsigned 64-bit
// integers in host byte order (total length including the header, category,
// command), then the body. Category and command are four-character codes in
// the low 32 bits, first character most significant ("log*" = 0x6C6F672A).
//
// A received total length below 24 or above `kMaxMessageLength` is malformed:
// the receive fails before anything is allocated.
#include "CZQIOBuffer.h"

#include <string>

class CYNX2LocalIOBuffer : public CZQIOBuffer
{
public:
    static constexpr int64_t kHeaderLength = 24;
    static constexpr uint64_t kMaxMessageLength = 64 * 1024;

    bool getHeaderInfo(uint8_t *&start, int64_t &length) override;
    bool getBodyInfo(uint8_t *&start, int64_t &length) override;

    static constexpr uint64_t fourCC(const char (&code)[5])
    {
        return (uint64_t(uint8_t(code[0])) << 24) | (uint64_t(uint8_t(code[1])) << 16) |
               (uint64_t(uint8_t(code[2])) << 8) | uint64_t(uint8_t(code[3]));
    }

    // Builds a whole message with the given body.
    void compose(uint64_t category, uint64_t command, const std::vector<uint8_t> &body);

    // Header fields; 0 while the header is not there.
    uint64_t getTotalLength() const { return field(0); }
    uint64_t getCategory() const { return field(8); }
    uint64_t getCommand() const { return field(16); }
    // The body bytes (empty when there is none).
    std::vector<uint8_t> getBody() const;

private:
    uint64_t field(size_t offset) const;
};
