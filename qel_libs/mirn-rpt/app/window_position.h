#pragma once
// Placement of a window at a named anchor of the screen, as the session
// program's dialogs are configured: "center", "lefttop", "righttop",
// "leftbottom" or "rightbottom", optionally followed by "(x,y)" offsets.
#include <mirn-rpt/core/abi_frame.h>
#include <mirn-rpt/core/abi_rect.h>

#include <string>

namespace mirn::light {

// Writes the window's top-left corner to `out`. False for an empty text, an
// unknown anchor, or offsets outside 0..half the screen's width and height.
// The left and top edges and "center" are relative to the screen's origin
// at 0; the right and bottom edges add the screen's x and y.
bool position(mirn_abi::Point &out, const std::string &text, const mirn_abi::Rect &screen,
              const mirn_abi::Rect &window);

} // namespace mirn::light
