#include "custom_style.h"

#include <QString>

// The resources live in this static library: nothing else references them,
// so the linker would drop them without this call.
static void init_jox_icons() { Q_INIT_RESOURCE(jox_icons); }

CustomStyle *CustomStyle::get()
{
    static CustomStyle *instance = new CustomStyle; // never destroyed: widgets may outlive statics
    return instance;
}

CustomStyle::CustomStyle()
{
    init_jox_icons();
    static const char *const names[image_count] = {
        ":/jox_icons/action-normal.png", ":/jox_icons/action-hover.png", ":/jox_icons/close-normal.png",
        ":/jox_icons/close-hover.png",   ":/jox_icons/search-normal.png", ":/jox_icons/search-hover.png",
        ":/jox_icons/help-normal.png",   ":/jox_icons/help-hover.png",    ":/jox_icons/plus-normal.png",
        ":/jox_icons/plus-hover.png",
    };
    for (int i = 0; i < image_count; ++i)
        m_images[i] = QPixmap(QString::fromLatin1(names[i]));
}

CustomStyle::~CustomStyle() = default;

const QPixmap &CustomStyle::image(int index) const
{
    static const QPixmap none;
    return index >= 0 && index < image_count ? m_images[index] : none;
}
