#pragma once
// Names shared by the server settings, the device-control plist and the
// daemon's hand-off to the device-control tool.

namespace YNX2_DEVICE_CONTROL {
inline constexpr const char *DEVICE_CONTROL_STATUS_KEY = "device_flg";
inline constexpr const char *FDD_DEVICE_STATUS_KEY = "device_fdd";
inline constexpr const char *CD_DVD_DEVICE_STATUS_KEY = "device_cd_dvd";
inline constexpr const char *EXTERNAL_DEVICE_STATUS_KEY = "device_other";
inline constexpr const char *WHITE_LIST_SERIAL = "device_white_serial";
inline constexpr const char *WHITE_LIST_SERIAL_NO = "serialno";
inline constexpr const char *WHITE_LIST_SERIAL_VENDOR = "vendorid";
inline constexpr const char *WHITE_LIST_SERIAL_PRODUCT = "productid";
inline constexpr const char *WHITE_LIST_SERIAL_START = "starttime";
inline constexpr const char *WHITE_LIST_SERIAL_END = "endtime";
inline constexpr const char *WHITE_LIST_DEVNAME = "device_white_name";
inline constexpr const char *WHITE_LIST_TIME = "device_white_time";
inline constexpr const char *DEVICE_CONTROL_CURRENT_HOME = "currentHome";
inline constexpr const char *DEVICE_CONTROL_PLUGIN_NAME = "Kavdel64";
} // namespace YNX2_DEVICE_CONTROL
