#pragma once
// The viewer's local keyboard over X: the decoder input proxy composes dead
// keys with the layout the X server has now, and learns from the keys held
// whether the Option being pressed is the right one.
#include <kvsc/decoder.h>
#include <kvsc/decoder_input.h>

#include <memory>

namespace platform::display {
class connection;
}

namespace kvsc::mac {

// The hooks over one connection of their own (the proxy calls them under
// its keyboard lock, so the connection is used by one thread at a time).
// Native keys are virtual keys; native flags are event modifier flags.
local_keyboard x11_local_keyboard(std::shared_ptr<platform::display::connection> x);

// Binds the proxy to the display's keyboard; false when no display opens.
bool bind_x11_local_keyboard(const char *display = nullptr);

} // namespace kvsc::mac
