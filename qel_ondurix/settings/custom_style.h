#pragma once
// CustomStyle: the shared small button images of the settings windows' line
// edits and labels, loaded once from the application's resources. Kind k
// (0 action, 1 close, 2 search, 3 help, 4 plus) uses image 2k (normal) and
// image 2k + 1 (hover); a negative kind, or one above 4, has no image.
//
// GUI thread only: get() builds the instance on first use, unguarded, and
// it lives until the process ends.
#include <QPixmap>

class CustomStyle {
public:
    static constexpr int image_count = 10;
    static constexpr int kind_count = 5;

    static CustomStyle *get();
    virtual ~CustomStyle();

    // Image `index` (0 to 9); a null pixmap for any other index.
    const QPixmap &image(int index) const;

private:
    CustomStyle();
    CustomStyle(const CustomStyle &) = delete;
    CustomStyle &operator=(const CustomStyle &) = delete;

    QPixmap m_images[image_count];
};
