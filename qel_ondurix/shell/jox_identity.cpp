#include "jox_identity.h"

#include <platform/iokit/platform_expert.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/xstd_text.h>
#include <mirn-rpt/net/util_sock.h>

#include <unistd.h>

#include <vector>

namespace jox_utils {

namespace {

std::string hex_md5(const std::string &text)
{
    const std::string digest = xstd::get_md5(text);
    return xstd::hexcode(digest.data(), (unsigned long)digest.size());
}

} // namespace

std::string mac_list()
{
    return ::join_tokens("_", mirn::get_nifs_hw());
}

std::string generate_guid()
{
    const std::string serial = platform::iokit::platform_serial_number();
    const std::string random = xstd::get_random_bytes(6);
    return hex_md5(serial.empty() ? mac_list() : serial) + "-" +
           xstd::hexcode(random.data(), (unsigned long)random.size()) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(xstd::get_ms_time());
}

bool is_guid_form(const std::string &uid)
{
    const std::vector<std::string> fields = ::split_string(uid, "-");
    if (fields.size() != 4)
        return false;
    const auto only = [](const std::string &f, const char *allowed, size_t min, size_t max) {
        return f.size() >= min && f.size() <= max && f.find_first_not_of(allowed) == std::string::npos;
    };
    return only(fields[0], "0123456789abcdef", 32, 32) && only(fields[1], "0123456789abcdef", 12, 12) &&
           only(fields[2], "0123456789", 1, 10) && only(fields[3], "0123456789", 1, 20);
}

void get_computer_info(std::map<std::string, std::string> &info)
{
    std::string host, domain;
    xstd::get_hostname(host, domain);
    info["platform"] = mirn::platform();
    info["mac"] = mac_list();
    info["product"] = hex_md5(platform::iokit::platform_serial_number());
    info["name"] = domain + "\\" + host;
}

void change_gui_dir()
{
    try {
        mirn::change_current_dir(mirn::get_temp_path());
    } catch (const mirn::exception &) {
        // Best effort: the GUI works from wherever it is.
    }
}

} // namespace jox_utils
