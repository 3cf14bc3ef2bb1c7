// The annotation pointer's picture on a private X server: a PNG file drawn
// at its hot spot, its transparent pixels see-through, and the window with
// alpha where a compositing manager runs. Each case leaves its screenshot
// in <build>/screenshots/kvsc-driver/.
#include "../pointer_picture.h"
#include "../whiteboard_impl.h"
#include "driver_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace kvsc::mac {
namespace {

constexpr uint32_t cross_red = 0xFF0000, square_green = 0x00FF00;

// 20 x 20: an opaque green square at columns and rows 5..14, a faint (alpha
// 64) magenta band in rows 0..3, the rest fully transparent.
std::vector<uint8_t> test_picture()
{
    std::vector<uint8_t> bgra(20 * 20 * 4, 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            uint8_t *p = &bgra[size_t(y * 20 + x) * 4];
            if (x >= 5 && x < 15 && y >= 5 && y < 15) {
                p[1] = 0xFF;
                p[3] = 0xFF;
            } else if (y < 4) {
                p[0] = p[2] = 0xFF;
                p[3] = 64;
            }
        }
    return bgra;
}

bool write_png(const std::string &path, int width, int height, const uint8_t *bgra)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.format = PNG_FORMAT_BGRA;
    return png_image_write_to_file(&image, path.c_str(), 0, bgra, 0, nullptr) != 0;
}

class PointerPicture : public testing::driver_test {
protected:
    void SetUp() override
    {
        start(nullptr, 320, 240);
        // A grey screen, so that what is see-through shows.
        Display *dpy = XOpenDisplay(server.display().c_str());
        ASSERT_NE(dpy, nullptr);
        XSetWindowBackground(dpy, DefaultRootWindow(dpy), 0x808080);
        XClearWindow(dpy, DefaultRootWindow(dpy));
        XCloseDisplay(dpy);
        ASSERT_TRUE(eventually([&] { return pixel(100, 100) == 0x808080; }));
        picture_file = root + "/pointer.png";
        const std::vector<uint8_t> picture = test_picture();
        ASSERT_TRUE(write_png(picture_file, 20, 20, picture.data()));
    }
    uint32_t pixel(int32_t px, int32_t py)
    {
        uint32_t p = 0;
        x->capture({px, py, 1, 1}, reinterpret_cast<uint8_t *>(&p), 4);
        return p & 0xFFFFFF;
    }
    void screenshot(const std::string &name)
    {
        std::vector<uint8_t> shot(320 * 240 * 4);
        ASSERT_TRUE(x->capture({0, 0, 320, 240}, shot.data(), 320 * 4));
        for (size_t i = 3; i < shot.size(); i += 4)
            shot[i] = 0xFF;
        const std::string dir = KVSC_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(write_png(dir + "/" + name + ".png", 320, 240, shot.data()));
    }
    static bool drained_until(const std::function<bool()> &done)
    {
        return eventually([&] {
            platform::dispatch::main_queue::get().run_once(10);
            return done();
        });
    }
    const Rect frame{0, 0, 320, 240};
    std::string picture_file;
};

TEST_F(PointerPicture, AMarkShowsThePictureAtItsHotSpotAndOnlyItsOpaquePixels)
{
    const uint32_t background = pixel(100, 100);
    ASSERT_NE(background, square_green);
    mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(false, frame));
    wb->set_pointer_picture(mirn::refc_obj<whiteboard_pointer>(new whiteboard_pointer(picture_file, 5, 5)));
    ASSERT_TRUE(wb->has_pointer_picture());
    wb->pointer_event(0x81, 100, 100);
    wb->pointer_event(0x80, 100, 100);
    ASSERT_FALSE(wb->window_translucent()) << "no compositing manager runs";
    x->sync();
    // The hot spot (5, 5) is at the point: the square spans 100..109.
    for (const auto &[px, py] : {std::pair{100, 100}, {109, 109}, {104, 107}})
        EXPECT_TRUE(eventually([&] { return pixel(px, py) == square_green; })) << px << "," << py;
    screenshot("pointer_picture_shaped");
    const struct {
        int32_t x, y;
        const char *what;
    } see_through[] = {
        {99, 99, "a transparent pixel left of the square"},
        {110, 110, "a transparent pixel past the square"},
        {97, 96, "the faint band"},
        {91, 100, "where a cross's arm would be"},
    };
    for (const auto &s : see_through)
        EXPECT_EQ(pixel(s.x, s.y), background) << s.what;
    wb->pointer_event(0x40, 0, 0);
}

TEST_F(PointerPicture, AFileThatIsNotAPictureLeavesTheCross)
{
    const struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"not a PNG", root + "/not.png"},
        {"missing", root + "/missing.png"},
        {"too large", root + "/large.png"},
    };
    std::ofstream(root + "/not.png") << "GIF89a, not a PNG";
    {
        const std::vector<uint8_t> large(size_t(pointer_picture_max_side + 1) * 2 * 4, 0xFF);
        ASSERT_TRUE(write_png(root + "/large.png", pointer_picture_max_side + 1, 2, large.data()));
    }
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(load_pointer_picture(c.path, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(false, frame));
        wb->set_pointer_picture(mirn::refc_obj<whiteboard_pointer>(new whiteboard_pointer(picture_file)));
        ASSERT_TRUE(wb->has_pointer_picture());
        // A later picture that fails replaces the good one with none.
        wb->set_pointer_picture(mirn::refc_obj<whiteboard_pointer>(new whiteboard_pointer(c.path)));
        EXPECT_FALSE(wb->has_pointer_picture()) << c.what;
        wb->pointer_event(0x81, 100, 100);
        wb->pointer_event(0x80, 100, 100);
        x->sync();
        EXPECT_TRUE(eventually([&] { return pixel(110, 100) == cross_red; })) << c.what << ": the cross's arm";
        wb->pointer_event(0x40, 0, 0);
        EXPECT_TRUE(eventually([&] { return pixel(110, 100) != cross_red; })) << c.what;
    }
}

// Each channel within 3 of the other colour's (blending rounds).
bool near(uint32_t a, uint32_t b)
{
    for (int shift : {0, 8, 16}) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d < -3 || d > 3)
            return false;
    }
    return true;
}

// A real compositing manager (xcompmgr) on the private server: the overlay
// takes the 32-bit visual, and what it shows is blended over the screen
// with the window's alpha 0.9 and the picture's own alpha.
TEST_F(PointerPicture, WhereACompositingManagerRunsTheWindowBlendsWithItsAlpha)
{
    if (::access("/usr/bin/xcompmgr", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/xcompmgr (scripts/deps/kvsc-x11.txt installs it)";
    Display *probe = XOpenDisplay(server.display().c_str());
    ASSERT_NE(probe, nullptr);
    const Atom cm = XInternAtom(probe, "_NET_WM_CM_S0", False);
    pid_t manager = -1;
    const std::string display = server.display();
    const char *argv[] = {"/usr/bin/xcompmgr", "-n", "-d", display.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&manager, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    struct reap {
        pid_t pid;
        Display *dpy;
        ~reap()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            XCloseDisplay(dpy);
        }
    } reaper{manager, probe};
    ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(probe, cm) != None; }, 10000))
        << "xcompmgr took no compositing selection";
    const uint32_t background = 0x808080;
    ASSERT_TRUE(eventually([&] { return pixel(100, 100) == background; }));

    mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(false, frame));
    wb->set_pointer_picture(mirn::refc_obj<whiteboard_pointer>(new whiteboard_pointer(picture_file, 5, 5)));
    wb->pointer_event(0x81, 100, 100);
    wb->pointer_event(0x80, 100, 100);
    // And a red stroke.
    wb->pointer_event(1, 200, 50);
    wb->pointer_event(1, 260, 50);
    wb->pointer_event(0, 260, 50);
    ASSERT_TRUE(wb->window_translucent());
    x->sync();
    // Over grey 0x80: the opaque square at alpha 0.9 (230) keeps 25/255 of
    // the grey; the faint band (alpha 64 x 0.9 = 58) keeps 197/255 of it;
    // the transparent pixels show the grey itself.
    const struct {
        int32_t x, y;
        uint32_t expected;
        const char *what;
    } blended[] = {
        {104, 104, 0x0DF30D, "the square"},
        {97, 96, 0x9D639D, "the faint band"},
        {99, 99, background, "a transparent pixel"},
        {110, 110, background, "past the picture"},
        {230, 50, 0xF20D0D, "the stroke"},
    };
    EXPECT_TRUE(eventually([&] { return near(pixel(104, 104), 0x0DF30D); })) << std::hex << pixel(104, 104);
    // The stroke is drawn apart from the picture: on a loaded machine it can
    // land a moment later.
    for (const auto &b : blended)
        EXPECT_TRUE(eventually([&] { return near(pixel(b.x, b.y), b.expected); }))
            << b.what << ": " << std::hex << pixel(b.x, b.y);
    screenshot("pointer_picture_alpha");
    wb->pointer_event(0x40, 0, 0);
    ASSERT_TRUE(eventually([&] { return pixel(104, 104) == background; }));

    // The local overlay veils the whole screen while its user draws: its
    // fill (alpha 0.1 x 0.9) keeps 232/255 of the grey.
    mirn::refc_obj<whiteboard_impl> local(new whiteboard_impl(true, frame));
    local->set_mode(0x20);
    ASSERT_TRUE(local->window_translucent());
    x->sync();
    EXPECT_TRUE(eventually([&] { return near(pixel(50, 200), 0x747474); })) << std::hex << pixel(50, 200);
    screenshot("local_overlay_alpha");
    local->set_mode(0);
    EXPECT_TRUE(eventually([&] { return pixel(50, 200) == background; }));
}

} // namespace
} // namespace kvsc::mac
