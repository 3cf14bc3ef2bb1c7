#pragma once
// One removable-media white-list entry of the server settings.
// kind 1: a device by serial number and ids, allowed within [startTime, endTime)
// (both 0: always); kind 2: a device by name; kind 3: control suspended until
// limitTime. Times are seconds since 1970.
#include <cstdint>
#include <string>

class CYNX2DeviceWhiteItem
{
public:
    enum Kind : int32_t { BY_SERIAL = 1, BY_NAME = 2, SUSPEND_UNTIL = 3 };

    CYNX2DeviceWhiteItem() = default;
    CYNX2DeviceWhiteItem(const std::string &serial, const std::string &vendor, const std::string &product)
        : kind(BY_SERIAL), serialNumber(serial), vendorID(vendor), productID(product)
    {
    }
    explicit CYNX2DeviceWhiteItem(const std::string &name) : kind(BY_NAME), deviceName(name) {}

    int32_t kind = 0;
    std::string serialNumber;
    std::string vendorID;
    std::string productID;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t limitTime = 0;
    std::string deviceName;
};
