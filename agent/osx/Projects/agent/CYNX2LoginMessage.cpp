#include "CYNX2LoginMessage.h"

#include "CYNX2LocalIOBuffer.h"

#include <cstring>

void CYNX2LoginMessage::compose(CYNX2LocalIOBuffer &buffer, const std::string &name)
{
    const uint64_t length = name.size();
    std::vector<uint8_t> body(sizeof(length) + name.size());
    std::memcpy(body.data(), &length, sizeof(length));
    std::memcpy(body.data() + sizeof(length), name.data(), name.size());
    buffer.compose(kCategory, name.empty() ? kLogout : kLogin, body);
}

CYNX2LoginMessage::Parsed CYNX2LoginMessage::parse(const CYNX2LocalIOBuffer &buffer, std::string &name)
{
    name.clear();
    if (buffer.getCategory() != kCategory)
        return Parsed::OtherKind;
    const std::vector<uint8_t> body = buffer.getBody();
    uint64_t length = 0;
    if (body.size() < sizeof(length))
        return Parsed::Malformed;
    std::memcpy(&length, body.data(), sizeof(length));
    if (length != body.size() - sizeof(length))
        return Parsed::Malformed;
    name.assign(reinterpret_cast<const char *>(body.data()) + sizeof(length), static_cast<size_t>(length));
    return Parsed::User;
}
