#include "mac_driver_clip.h"

#include <platform/display/x11_clipboard.h>

#include <mirn-rpt/data/config_store.h>

#include <algorithm>

namespace kvsc::mac {

namespace {

// The administrator's bound for a text read from another owner, within what
// a string may hold and a 32-bit INCR size can announce.
size_t configured_cap()
{
    const uint64_t v = xstd::get_config_count_ex(xstd::system, clipboard_state::max_clipboard_key,
                                                 platform::display::clipboard::default_cap);
    return size_t(std::min<uint64_t>(v, 0xFFFFFFFFull));
}

} // namespace

clipboard_state::clipboard_state(const char *display)
    : m_clip(std::make_unique<platform::display::clipboard>(display)), m_count(m_clip->change_count()),
      m_cap(configured_cap())
{
}

clipboard_state::~clipboard_state() = default;

void clipboard_state::set_text(const std::string &utf8)
{
    m_clip->set_text(utf8);
    // Our own write never comes back as a local change.
    m_count = m_clip->change_count();
    m_text = utf8;
}

bool clipboard_state::get_text(std::string &out)
{
    const int64_t c = m_clip->change_count();
    if (c == m_count)
        return false;
    m_count = c;
    std::string text;
    if (!m_clip->read_text(text, 2000, m_cap))
        text.clear();
    if (text == m_text)
        return false;
    m_text = text;
    out = std::move(text);
    return true;
}

mirn::refc_obj<clipboard_driver> mac_driver_clip::create()
{
    return mirn::refc_obj<clipboard_driver>(new mac_driver_clip());
}

void use_mac_driver_clip()
{
    set_clipboard_driver_factory(&mac_driver_clip::create);
}

} // namespace kvsc::mac
