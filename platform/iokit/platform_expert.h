#pragma once
// platform::iokit: the properties of the platform expert device
// ("IOPlatformExpertDevice") that the application reads, the stand-in of an
// IOKit registry look-up.
//
// The serial number ("IOPlatformSerialNumber") is the firmware's product
// serial, <system root>/sys/class/dmi/id/product_serial, when that can be
// read and says something; else the fixture <system root>/etc/iokit/
// IOPlatformSerialNumber; else empty (no service, no property). Surrounding
// blanks and the line end are dropped. Read afresh on each call; any thread.
#include <string>

namespace platform::iokit {

std::string platform_serial_number();

} // namespace platform::iokit
