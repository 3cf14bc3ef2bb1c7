#pragma once
// The plug-in's fixed description for the host: its versions, its settings
// schema and its permission features as one element in the element packet
// encoding, exactly `plugin_info_size` bytes (the free "build" text is
// padded to keep the size). Built once; the bytes stay valid and unchanged
// for the life of the process.
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <string>

namespace desktop {

constexpr int32_t plugin_info_size = 2837;

// The information function handed to the host: stores the size, returns
// the bytes; the same address every call.
const void *plugin_info(int32_t *size);

// The description as an element (tests, and the blob's source).
qeljson::element plugin_info_element(const std::string &build);

} // namespace desktop
