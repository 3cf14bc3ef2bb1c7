#pragma once
// The host's image frame as the screen decoder sees it, and the callback a
// frame calls once presented content is on screen. The slot order of both
// interfaces is fixed: hosts built separately fill these tables, so new
// operations go only at the end. Both are counted interfaces (AddRef and
// Release in slots 0 and 1) held through refc_obj.
#include "abi_rect.h"
#include "abi_refc.h"

#include <cstdint>

namespace mirn_abi {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

class image_frame_presented {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // The presented content has reached the screen.
    virtual void presented() = 0;
    virtual void destroy() = 0;

protected:
    ~image_frame_presented() = default;
};

class image_frame_ifc {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // 3 and later: set_cursor_hidden works; 4 and later: the host draws the
    // remote cursor itself.
    virtual uint32_t version() = 0;
    virtual void close() = 0;
    virtual void fill_rect(const Rect &rect, uint32_t colour) = 0;
    // Pixels are 0xAARRGGBB words; stride in bytes.
    virtual void put_pixels(const Rect &rect, const uint32_t *pixels, int64_t stride) = 0;
    virtual void copy_rect(const Rect &rect, const Point &source) = 0;
    virtual void copy_from(const Rect &rect, image_frame_ifc *other) = 0;
    virtual void reserved_slot() = 0;
    virtual void get_size(int32_t &width, int32_t &height) = 0;
    virtual void get_pixels(const Rect &rect, uint32_t *pixels, int64_t stride) = 0;
    virtual void set_cursor_hidden(bool hidden) = 0;
    virtual void set_cursor(int32_t width, int32_t height, const Point &hotspot, const uint32_t *pixels) = 0;
    virtual void present(image_frame_presented *callback) = 0;

protected:
    ~image_frame_ifc() = default;
};

using frame_handle = refc_obj<image_frame_ifc>;

// The host window's keyboard and mouse input, in Qt's numbers, for the
// viewer. The slot order is fixed like the frame's; the implementation adds
// its destructors and release_all after these.
class input_event_ifc {
public:
    virtual void add_ref() = 0;
    virtual void release() = 0;
    virtual uint32_t version() = 0;
    // A protocol pointer event: position and button mask.
    virtual void pointer(const Point &position, uint32_t mask) = 0;
    // A protocol key: value = method * 2 + down.
    virtual void key(uint32_t key, uint32_t value) = 0;
    virtual void set_active(bool active) = 0;
    virtual void set_focus(bool focused) = 0;
    virtual void detach() = 0;
    virtual void key_short(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text) = 0;
    // Buttons for presses and releases, the angle delta for the wheel.
    virtual void mouse_event(int32_t type, const Point &position, int32_t value) = 0;
    virtual void special(int32_t code) = 0;
    virtual void unnamed_slot() = 0;
    virtual void key_event(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text, uint64_t native_flags,
                           int32_t native_key) = 0;
    virtual bool supports(uint32_t value) = 0;
    virtual void set_encoder_flags(uint32_t value) = 0;

protected:
    ~input_event_ifc() = default;
};

} // namespace mirn_abi
