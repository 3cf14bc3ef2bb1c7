#pragma once
// Debug channels of the screen-sharing engine, switched per channel by the
// decimal bit mask in "QEL_KVSC_DEBUG", read once per process. A channel's
// lines are written only when its bit is set: callers test the mask
// themselves, since a base-library logger logs even when made disabled.
#include <cstdint>
#include <string>

namespace kvsc {

namespace log_bit {
inline constexpr uint32_t encoder = 0x1, encoder_user_active = 0x2, decoder = 0x4, decoder_cursor = 0x8,
                          decoder_in_mouse = 0x10, decoder_in_kbd = 0x20, encoder_out_kbd = 0x40, kvsc_cb = 0x80,
                          win8 = 0x100, winxp = 0x200, osx = 0x400, lnx = 0x800, clipboard = 0x1000,
                          proxy = 0x2000, encoder_raw_kbd = 0x2000000;
}

// Reads the variable at the first call and logs the mask and the channels it
// enables on "kvsc_log"; later calls do nothing.
void init_protocol_log();
uint32_t protocol_log_mask();
inline bool protocol_log_on(uint32_t bit) { return (protocol_log_mask() & bit) != 0; }
// The mask a text gives: leading decimal digits, 0 when none.
uint32_t parse_protocol_log_mask(const char *text);
// The channel names a mask enables, in bit order.
std::string protocol_log_channels(uint32_t mask);
// Tests only: replace the mask.
void set_protocol_log_mask_for_test(uint32_t mask);

} // namespace kvsc
