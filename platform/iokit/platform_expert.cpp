#include "platform_expert.h"

#include <mirn-rpt/core/system_root.h>

#include <fstream>
#include <sstream>

namespace platform::iokit {

namespace {

std::string read_trimmed(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::string platform_serial_number()
{
    std::string serial = read_trimmed(mirn::system_path("/sys/class/dmi/id/product_serial"));
    if (serial.empty())
        serial = read_trimmed(mirn::system_path("/etc/iokit/IOPlatformSerialNumber"));
    return serial;
}

} // namespace platform::iokit
