/*
 * Holds the process-wide debug mask in an atomic that starts at 0, so all channels are off until
 * init_protocol_log reads the environment. The channel table turns bits into names for the
 * start-up lines and for protocol_log_channels.
 */
#include "protocol_log.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kvsc {
namespace {

std::atomic<uint32_t> g_mask{0};
std::once_flag g_once;

struct channel {
    uint32_t bit;
    const char *name;
};
// Must agree with the log_bit constants; its order is the order in which names are listed.
constexpr channel channels[] = {
    {0x1, "encoder"},    {0x2, "encoder_user_active"}, {0x4, "decoder"},      {0x8, "decoder_cursor"},
    {0x10, "decoder_in_mouse"}, {0x20, "decoder_in_kbd"}, {0x40, "encoder_out_kbd"}, {0x80, "kvsc_cb"},
    {0x100, "win8"},     {0x200, "winXP"},             {0x400, "osx"},          {0x800, "lnx"},
    {0x1000, "clipboard"}, {0x2000, "proxy"},          {0x2000000, "encoder_raw_kbd"},
};

} // namespace

// Parsing stops at the first non-digit: "12x" gives 12, and "0x10" gives 0.
uint32_t parse_protocol_log_mask(const char *text)
{
    if (!text)
        return 0;
    uint64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + uint64_t(*p - '0');
        // Tested after every digit, so the 64-bit value cannot wrap; a number too large for 32
        // bits switches everything off.
        if (value > 0xFFFFFFFFu)
            return 0;
    }
    return uint32_t(value);
}

std::string protocol_log_channels(uint32_t mask)
{
    std::string names;
    for (const channel &c : channels) {
        if (mask & c.bit) {
            if (!names.empty())
                names += ' ';
            names += c.name;
        }
    }
    return names;
}

void init_protocol_log()
{
    std::call_once(g_once, [] {
        const mirn::fmt_dbg log("kvsc_log");
        const char *text = std::getenv("QEL_KVSC_DEBUG");
        g_mask = (text && *text) ? parse_protocol_log_mask(text) : 0;
        log.fmt_verbose("log: %1%", g_mask.load());
        for (const channel &c : channels)
            if (g_mask & c.bit)
                log.fmt_verbose(c.name);
    });
}

uint32_t protocol_log_mask() { return g_mask.load(std::memory_order_relaxed); }
void set_protocol_log_mask_for_test(uint32_t mask) { g_mask = mask; }

} // namespace kvsc
