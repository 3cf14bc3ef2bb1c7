// libFuzzer target: the local socket's message frames, read from a byte
// stream the way the receiver reads a connection. A header with a total
// length outside 24 to 64 KiB is refused before anything is allocated for
// the body, and ends that message only: reading goes on after its header.
// An accepted message holds exactly its total length, composes back to the
// same bytes, and a login message read from it composes back to the same
// message.
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LoginMessage.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 262144)
        return 0;
    std::size_t at = 0;
    while (size - at >= static_cast<std::size_t>(CYNX2LocalIOBuffer::kHeaderLength)) {
        CYNX2LocalIOBuffer buffer;
        uint8_t *start = nullptr;
        int64_t length = 0;
        QEL_FUZZ_CHECK(buffer.getHeaderInfo(start, length));
        QEL_FUZZ_CHECK(start && length == CYNX2LocalIOBuffer::kHeaderLength);
        std::memcpy(start, data + at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);

        const uint64_t total = buffer.getTotalLength();
        if (!buffer.getBodyInfo(start, length)) {
            QEL_FUZZ_CHECK(total < 24 || total > CYNX2LocalIOBuffer::kMaxMessageLength);
            QEL_FUZZ_CHECK(buffer.bytes().size() == static_cast<std::size_t>(CYNX2LocalIOBuffer::kHeaderLength));
            continue;
        }
        QEL_FUZZ_CHECK(total >= 24 && total <= CYNX2LocalIOBuffer::kMaxMessageLength);
        QEL_FUZZ_CHECK(buffer.bytes().size() == total);
        QEL_FUZZ_CHECK(static_cast<uint64_t>(length) == total - 24);
        QEL_FUZZ_CHECK((start == nullptr) == (length == 0));
        if (length > 0) {
            if (size - at < static_cast<std::size_t>(length))
                break; // the connection closed inside the body
            std::memcpy(start, data + at, static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
        }

        CYNX2LocalIOBuffer again;
        again.compose(buffer.getCategory(), buffer.getCommand(), buffer.getBody());
        QEL_FUZZ_CHECK(again.bytes() == buffer.bytes());

        std::string name;
        if (CYNX2LoginMessage::parse(buffer, name) == CYNX2LoginMessage::Parsed::User) {
            CYNX2LocalIOBuffer login;
            CYNX2LoginMessage::compose(login, name);
            std::string back;
            QEL_FUZZ_CHECK(CYNX2LoginMessage::parse(login, back) == CYNX2LoginMessage::Parsed::User);
            QEL_FUZZ_CHECK(back == name);
            QEL_FUZZ_CHECK(login.getBody() == buffer.getBody());
        }
    }
    return 0;
}
