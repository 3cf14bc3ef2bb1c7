#pragma once
// The computer's identity as the application tells it to servers: a new
// computer uid and the computer information map.
//
// Uid: four fields joined by "-": the hex MD5 of the platform serial
// number (of the MAC list when there is no serial), the hex of 6 random
// bytes, the process id and the wall-clock milliseconds. The MAC list is
// the interfaces' hardware addresses (mirn::get_nifs_hw) joined with "_".
// Both let a failing host-name or clock call through (mirn::exception).
#include <map>
#include <string>

namespace jox_utils {

std::string generate_guid();
// True for a uid of generate_guid's form: 32 and 12 lower-case hex digits,
// then two decimal numbers, joined by "-".
bool is_guid_form(const std::string &uid);
// Sets "platform", "mac", "product" (hex MD5 of the serial, no fallback)
// and "name" (domain, "\", first label of the host name); other keys stay.
void get_computer_info(std::map<std::string, std::string> &info);
// The MAC list as above ("" without interfaces).
std::string mac_list();

// Makes the temporary folder the current directory; failures are ignored.
void change_gui_dir();

} // namespace jox_utils
