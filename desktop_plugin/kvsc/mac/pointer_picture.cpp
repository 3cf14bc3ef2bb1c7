#include "pointer_picture.h"

#include <png.h>

#include <cstring>

namespace kvsc::mac {

std::optional<platform::display::argb_picture> load_pointer_picture(const std::string &path, std::string &why_not)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        why_not = image.message[0] ? image.message : "cannot be read";
        png_image_free(&image);
        return std::nullopt;
    }
    if (image.width == 0 || image.height == 0 || image.width > uint32_t(pointer_picture_max_side) ||
        image.height > uint32_t(pointer_picture_max_side)) {
        why_not = "a picture of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                  " is not a pointer";
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_BGRA;
    platform::display::argb_picture out;
    out.width = int32_t(image.width);
    out.height = int32_t(image.height);
    out.bgra.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
        why_not = image.message[0] ? image.message : "damaged";
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace kvsc::mac
