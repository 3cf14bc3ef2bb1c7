// libFuzzer target: one message of the file transfer channel, read as the
// receiving plug-in reads it: the frame, or else a command message, then the
// fields of its type. Any bytes are read or refused with mirn::exception;
// a path that passes the check never climbs, is never absolute and holds no
// control byte.
#include <qel_light/plugins/file_transfer/ft_protocol.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check_path(const std::string &wire)
{
    std::string why;
    const auto p = ft_impl::checked_relative_path(wire, why);
    if (!p)
        return;
    QEL_FUZZ_CHECK(!p->empty() && (*p)[0] != '/' && p->size() <= 4096);
    QEL_FUZZ_CHECK(p->find('\\') == std::string::npos);
    const std::string padded = "/" + *p + "/";
    QEL_FUZZ_CHECK(padded.find("/../") == std::string::npos && padded.find("/./") == std::string::npos &&
                   padded.find("//") == std::string::npos);
    for (unsigned char c : *p)
        QEL_FUZZ_CHECK(c >= 32);
}

void fields(long type, mirn::netbuf &m)
{
    switch (type) {
    case ft_impl::msg_start: {
        unsigned long long total = 0;
        mirn_packet<unsigned long long>::pop(m, total);
        if (!m.empty()) {
            bool syncing = false;
            mirn_packet<bool>::pop(m, syncing);
        }
        break;
    }
    case ft_impl::msg_file: {
        std::string path;
        bool is_file = false;
        unsigned long long size = 0;
        mirn_packet<std::string>::pop(m, path);
        mirn_packet<bool>::pop(m, is_file);
        mirn_packet<unsigned long long>::pop(m, size);
        check_path(path);
        break;
    }
    case ft_impl::msg_data: {
        bool ack = false;
        std::string marker;
        int length = 0;
        mirn::netbuf block;
        mirn_packet<bool>::pop(m, ack);
        mirn_packet<std::string>::pop(m, marker);
        mirn_packet<int>::pop(m, length);
        mirn_packet<mirn::netbuf>::pop(m, block);
        QEL_FUZZ_CHECK(block.size() >= 0);
        break;
    }
    case ft_impl::msg_ack: {
        long code = 0;
        mirn_packet<long>::pop(m, code);
        QEL_FUZZ_CHECK(!ft_impl::reason_code(code).empty());
        if (!m.empty()) {
            unsigned long long payload = 0;
            mirn_packet<unsigned long long>::pop(m, payload);
        }
        break;
    }
    case ft_impl::msg_option: {
        std::string name;
        mirn_packet<std::string>::pop(m, name);
        break;
    }
    case ft_impl::msg_md5: {
        std::string digest;
        mirn_packet<std::string>::pop(m, digest);
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const mirn::netbuf message = mirn::netbuf::from_buffer(reinterpret_cast<const char *>(data), int(size));
    try {
        ft_impl::transfer_frame f = ft_impl::pop_frame(message);
        // A command message is never read as a transfer message.
        QEL_FUZZ_CHECK(size < 7 || std::string(reinterpret_cast<const char *>(data) + size - 7, 7) !=
                                       std::string("ioctl\x05\x01", 7));
        ft_impl::valid_identifier(f.id);
        fields(f.type, f.rest);
    } catch (const mirn::exception &) {
        try {
            ft_impl::pop_command(message);
        } catch (const mirn::exception &) {
        }
    }
    return 0;
}
