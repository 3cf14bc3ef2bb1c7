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
