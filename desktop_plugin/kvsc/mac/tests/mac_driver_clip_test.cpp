#include "../../tests/support/child_process.h"
#include "driver_fixture.h"

#include "../mac_driver_clip.h"

#include <platform/display/x11_clipboard.h>

#include <mirn-rpt/data/config_store.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace kvsc::mac {
namespace {

using kvsc_test::child;
using kvsc_test::read_file;

class MacDriverClip : public testing::driver_test {
protected:
    void SetUp() override { start(); }
    // Polls get_text until it reports, as the owner change arrives from the
    // server on the clipboard's own connection; a change that must not be
    // reported is given a short while.
    static bool reported(clipboard_driver &d, std::string &text, int timeout_ms = 5000)
    {
        return eventually([&] { return d.get_text(text); }, timeout_ms);
    }
};

TEST_F(MacDriverClip, ReportsOnlyOtherClientsNewTexts)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    platform::display::clipboard other(server.display().c_str());
    other.set_text("copied before");
    auto d = mac_driver_clip::create();
    ASSERT_TRUE(d);
    std::string text = "untouched";
    EXPECT_FALSE(d->get_text(text)) << "a text from before the driver waits for the next change";

    other.set_text("copied here");
    ASSERT_TRUE(reported(*d, text));
    EXPECT_EQ(text, "copied here");
    EXPECT_FALSE(d->get_text(text));
    const int64_t before = other.change_count();
    other.set_text("copied here");
    EXPECT_GT(other.change_count(), before);
    EXPECT_FALSE(reported(*d, text, 300)) << "the same text copied again";

    d->set_text("from the viewer");
    std::string read;
    ASSERT_TRUE(other.read_text(read));
    EXPECT_EQ(read, "from the viewer");
    EXPECT_FALSE(reported(*d, text, 300)) << "our own write";

    // A copied picture: a new owner with no text, reported once as empty.
    auto picture = std::make_unique<child>(std::vector<std::string>{PYTHON3, QEL_XSCENE, "hold-image"},
                                           root + "/image.out");
    ASSERT_TRUE(eventually([&] { return read_file(root + "/image.out").find("\"ready\"") != std::string::npos; }));
    text = "untouched";
    ASSERT_TRUE(reported(*d, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(d->get_text(text));
}

// The system store bounds what is read from another owner; a longer text
// reads as empty.
TEST_F(MacDriverClip, AnotherOwnersTextIsReadUpToTheConfiguredBound)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    std::filesystem::create_directories(root + "/etc/tevrin/qellight/desktop");
    xstd::init_storage();
    const std::string mib(size_t(1) << 20, 'x');
    struct row {
        const char *setting;
        size_t cap;
        bool whole;
    };
    const row rows[] = {{"65536", 65536, false}, {"", platform::display::clipboard::default_cap, true},
                        {"lots", platform::display::clipboard::default_cap, true}, {"-1", platform::display::clipboard::default_cap, true}};
    platform::display::clipboard other(server.display().c_str());
    for (const row &r : rows) {
        xstd::set_config_string_ex(xstd::system, clipboard_state::max_clipboard_key, r.setting, xstd::file);
        clipboard_state state(server.display().c_str());
        EXPECT_EQ(state.read_cap(), r.cap) << r.setting;
        other.set_text("small");
        std::string text;
        ASSERT_TRUE(eventually([&] { return state.get_text(text); }, 5000)) << r.setting;
        EXPECT_EQ(text, "small");
        other.set_text(mib);
        ASSERT_TRUE(eventually([&] { return state.get_text(text); }, 5000)) << r.setting;
        EXPECT_EQ(text.size(), r.whole ? mib.size() : 0u) << r.setting;
    }
    xstd::set_config_string_ex(xstd::system, clipboard_state::max_clipboard_key, "", xstd::file);
}

TEST_F(MacDriverClip, IsThePlatformDriverAndEmptiesTheClipboard)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    use_mac_driver_clip();
    platform::display::clipboard other(server.display().c_str());
    other.set_text("a secret");
    clear_local_clipboard();
    // The driver's empty text went with its helper window: nobody owns the
    // selection now, or its owner holds nothing.
    std::string read;
    EXPECT_TRUE(!other.read_text(read) || read.empty()) << read;

    auto d = create_clipboard_driver();
    ASSERT_TRUE(d);
    d->set_text("typed");
    ASSERT_TRUE(other.read_text(read));
    EXPECT_EQ(read, "typed");
    d.reset();

    // Without a display there is no driver, and clearing does nothing.
    setenv("DISPLAY", "", 1);
    EXPECT_FALSE(create_clipboard_driver());
    clear_local_clipboard();
    server.export_display();
    set_clipboard_driver_factory({});
}

} // namespace
} // namespace kvsc::mac
