#pragma once
// Desktop background optimisation: while any stream of the user asks for
// it, every screen shows the dark gray picture; the last stream to end puts
// the user's pictures back.
//
// Three levels decide: each driver's two holds, the process-wide count of
// holds (atomic, so one driver sees each 0->1 and 1->0 edge), and the count
// file of the user's processes in the system root's temporary folder. The
// count file is read, changed and written under an exclusive lock, together
// with the decision to change the pictures, so two processes never both
// remove or both restore. It is opened without following links and used only
// when it is a regular file of the effective user (0600). The saved pictures
// and the removed flag live in the user's configuration store.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kvsc::mac {

class background_hold_counter {
public:
    static background_hold_counter &get();
    std::atomic<int32_t> count{0};
};

// release = true: drop one hold (the last one restores the pictures);
// false: take one (the first one removes them).
void set_background_hold(background_hold_counter &counter, bool release);

class background_hold {
public:
    background_hold();
    ~background_hold();
    // Takes or drops the hold when it is not yet in the wanted state.
    void want(bool held);
    bool held() const { return !m_released; }

private:
    background_hold_counter &m_counter;
    bool m_released = true;
};

std::string count_file_path();
// The user's count of processes holding; 0 when missing or unusable.
int32_t current_active_bg_count();
void mac_optimize(bool restore);

inline constexpr const char *gray_picture = "/Library/Desktop Pictures/Solid Colors/Solid Gray Dark.png";

// The desktop pictures of the screens (the workspace's stand-in): a file
// under the system root with one path per screen, in screen order; setting
// the gray picture paints the root window dark gray, any other picture
// repaints the root's own background.
std::string desktop_pictures_path();
std::vector<std::string> desktop_pictures();
void set_desktop_picture(size_t screen, const std::string &path, size_t screens);

} // namespace kvsc::mac
