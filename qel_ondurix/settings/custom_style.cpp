#include "custom_style.h"

#include <QCoreApplication>
#include <QString>

// The settings windows' images live in resource files of this static
// library: nothing else references them, so the linker would drop them
// without these calls. They run once, when the application object is made
// (every dialog that names a ":/jox_icons/" image then finds it) or before,
// when a style is wanted earlier.
static void init_jox_icons()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(jox_icons);
        Q_INIT_RESOURCE(jox_share_icons);
        return true;
    }();
    (void)registered;
}
Q_COREAPP_STARTUP_FUNCTION(init_jox_icons)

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
