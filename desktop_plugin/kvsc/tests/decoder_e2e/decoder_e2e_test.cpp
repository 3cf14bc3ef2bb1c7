// End to end: kvsc_view (the decoder) against kvsc_serve (the encoder over
// the synthetic screen) and against the viewer simulator's scripted server,
// over unix sockets in the test's own folder: a loopback port is open to every
// process on the machine, and one stray connect would take a served
// connection. Pictures are compared by the simulator.
#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"
#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

// The stream is a temporary, so it is flushed and closed before the function returns, and a child
// started next reads the whole file. Binary mode keeps the bytes as given, and an existing file is
// replaced, which lets a loop reuse one script name.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Whether a listener reported its first JSON line, written once its socket
// listens.
bool wait_listening(child &c, const std::string &events)
{
    // Up to 400 rounds of wait(25), about ten seconds in all. The wait doubles as the pause
    // between two reads, and a result of 0 or more means the child has ended, so a server that
    // dies at startup fails the test early instead of using up the time.
    for (int i = 0; i < 400; ++i) {
        const std::string ev = read_file(events);
        // The closing brace is required as well, because a read may catch the line while it is
        // still half written.
        if (ev.find("\"listening\"") != std::string::npos && ev.find('}') != std::string::npos)
            return true;
        if (c.wait(25) >= 0)
            break;
    }
    return false;
}

// Owns the test's folder and deletes it on destruction. Pass it by reference: a copy would delete
// the same folder when it goes away. Tests declare it before their children, so it is destroyed
// after them and their logs and sockets keep a place to live until then.
class folder {
public:
    explicit folder(const std::string &name) : m_dir(mirn_test::make_temp_dir("kvsc-view-" + name)) {}
    ~folder() { mirn_test::remove_temp_dir(m_dir); }
    std::string operator/(const std::string &file) const { return m_dir + "/" + file; }

private:
    std::string m_dir;
};

// kvsc_view to its end: its exit status and summary line.
int view(const folder &dir, const std::string &sock, std::vector<std::string> options, std::string &summary)
{
    std::vector<std::string> argv = {KVSC_VIEW, "--unix", sock, "--log", dir / "view.log"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Every run in a test writes to the same view.out, so the summary has to be taken before the
    // next run starts. It is read after the wait, when the viewer has finished writing.
    child viewer(argv, dir / "view.out");
    const int status = viewer.wait(60000);
    summary = read_file(dir / "view.out");
    return status;
}

// Compares two PNG files with the simulator; its exit status.
int compare(const folder &dir, const std::string &a, const std::string &b, const std::string &max_differing,
            const std::string &max_mean, std::string &out)
{
    // Both limits go to the simulator as text. "0" and "0" ask for equal pictures; larger values
    // allow a number of differing pixels and a mean difference.
    child c({PYTHON3, KVSC_VIEWER, "--compare", a, b, "--max-differing", max_differing, "--max-mean", max_mean},
            dir / "compare.out");
    const int status = c.wait(30000);
    out = read_file(dir / "compare.out");
    return status;
}

// Starts the server but does not wait for it: callers go through wait_listening before they
// connect. The server ends by itself after the given number of connections, so that number must
// match the viewers the test runs, or the final wait for exit status 0 fails.
std::unique_ptr<child> serve(const folder &dir, std::vector<std::string> options, int connections)
{
    std::vector<std::string> argv = {KVSC_SERVE, "--connections", std::to_string(connections), "--size", "96x64",
                                     "--transport", "unix", "--socket", dir / "serve.sock", "--events", dir / "events",
                                     "--png", dir / "ref.png", "--log", dir / "serve.log"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<child>(argv, dir / "serve.out");
}

} // namespace

TEST(KvscViewEndToEnd, FramesEqualTheServedScreenOrStayWithinTheLoss)
{
    // The served screen has 96 x 64 = 6144 pixels. A max_differing of 6144 therefore lets every
    // pixel differ and leaves the mean as the real limit for the lossy presets, while the "0" rows
    // demand an exact picture.
    struct preset_case {
        const char *preset;
        const char *quiet_ms;
        const char *max_differing, *max_mean;
    };
    // JPG presets wait out the lossless refresh of the still screen; the
    // Dual presets keep their loss.
    const preset_case cases[] = {
        {"ZRLE_24", "800", "0", "0"},
        {"KVSC_24_low", "2500", "0", "0"},
        {"KVSC_24_low_lossy", "1500", "6144", "6"},
        {"KVSC_16_lowest_lossy", "1500", "6144", "12"},
    };
    // The process id keeps the folders of test runs going on at the same time apart.
    folder dir(std::to_string(getpid()) + "-frames");
    // One server takes all the rows, one connection per preset, so adding a row raises the
    // connection count with it.
    auto served = serve(dir, {"--scene", "video", "--frames", "4"}, int(std::size(cases)));
    ASSERT_TRUE(wait_listening(*served, dir / "events"));
    const std::string sock = dir / "serve.sock";
    for (const auto &c : cases) {
        // Without this the wait further down would find the previous preset's picture and compare
        // against that.
        std::filesystem::remove(dir / "ref.png");
        std::string summary, compared;
        ASSERT_EQ(view(dir, sock, {"--preset", c.preset, "--quiet-ms", c.quiet_ms, "--png", dir / "view.png"}, summary),
                  0)
            << c.preset << ": " << summary << read_file(dir / "view.log");
        // The server writes its last frame when the connection ends.
        for (int i = 0; i < 400 && !std::filesystem::exists(dir / "ref.png"); ++i)
            served->wait(25);
        EXPECT_EQ(compare(dir, dir / "ref.png", dir / "view.png", c.max_differing, c.max_mean, compared), 0)
            << c.preset << ": " << compared;
    }
    EXPECT_EQ(served->wait(20000), 0);
}

TEST(KvscViewEndToEnd, ScriptedQtInputAndLocalClipboardReachTheDesktop)
{
    folder dir(std::to_string(getpid()) + "-input");
    // The four control and clipboard settings let the viewer's input through to the synthetic
    // desktop, which logs what arrives in the events file.
    auto served = serve(dir,
                        {"--scene", "moving window", "--frames", "10", "--set", "control_keyboard=1", "--set", "control_mouse=1", "--set",
                         "control_clipboard=1", "--set", "clipboard_accept=1"},
                        1);
    ASSERT_TRUE(wait_listening(*served, dir / "events"));
    const std::string sock = dir / "serve.sock";
    // Shift+A, é, a click, then local clipboard text. The server announces
    // Unicode keys, so both characters go as Unicode keys, with Shift held
    // around the first.
    write_file(dir / "script", "key 6 0x01000020 0x02000000 0\n"
                               "key 6 0x41 0x02000000 0x41\n"
                               "key 7 0x41 0x02000000 0x41\n"
                               "key 7 0x01000020 0 0\n"
                               "key 6 0xC9 0 0xE9\n"
                               "key 7 0xC9 0 0xE9\n"
                               "mouse 2 10 20 1\n"
                               "mouse 3 10 20 1\n"
                               "clipboard gr\xc3\xbc\xc3\x9f" "e\n"
                               "wait 300\n");
    std::string summary;
    ASSERT_EQ(view(dir, sock, {"--script", dir / "script", "--quiet-ms", "1500"}, summary), 0) << summary;
    EXPECT_EQ(served->wait(20000), 0);
    // Read after the server has ended, so the log is complete.
    const std::string ev = read_file(dir / "events");
    // Method 0 carries an X keysym, 65505 being the left Shift, and method 1 a Unicode code point:
    // 65 is A, 233 is é. The clipboard length counts UTF-8 bytes: five characters, two of them two
    // bytes long, make 7.
    const char *const expected[] = {
        "{\"event\":\"key\",\"down\":1,\"method\":0,\"key\":65505}", "{\"event\":\"key\",\"down\":1,\"method\":1,\"key\":65}",
        "{\"event\":\"key\",\"down\":0,\"method\":0,\"key\":65505}",
        "{\"event\":\"key\",\"down\":1,\"method\":1,\"key\":233}",   "{\"event\":\"pointer\",\"mask\":1,\"x\":10,\"y\":20}",
        "{\"event\":\"pointer\",\"mask\":0,\"x\":10,\"y\":20}",      "{\"event\":\"clipboard\",\"length\":7",
    };
    // The search moves forward only, so the events must come in this order, though others may lie
    // between them. Going on from found + 1 keeps one log entry from matching twice.
    size_t at = 0;
    for (const char *e : expected) {
        const size_t found = ev.find(e, at);
        ASSERT_NE(found, std::string::npos) << e << "\n" << ev;
        at = found + 1;
    }
    // Looks for a second 233 behind the first, which the loop above has already shown to exist.
    // The press is logged once and the release leaves no entry.
    EXPECT_EQ(ev.find("\"key\":233", ev.find("\"key\":233") + 1), std::string::npos) << "a Unicode release sends nothing";
}

TEST(KvscViewEndToEnd, HostileScriptsEndOnlyTheirConnection)
{
    struct hostile {
        const char *name;
        const char *script;
        const char *error;  // empty: the connection stays healthy
    };
    // Sizes are chosen beyond the limit in the row's name: 3000000 bytes against 2 MiB = 2097152,
    // or a colour map starting at 250 with 10 entries, which runs to 260. In the raw strings \n
    // stays a JSON escape and becomes a newline when the server parses the script.
    const hostile cases[] = {
        {"old version", R"({"version": "RFB 003.006\n"})", "unsupported protocol"},
        {"no security type 1", R"({"security": [2]})", "unsupported auth scheme"},
        {"desktop too large at init", R"({"width": 40000, "height": 10})", "invalid desktop size"},
        {"hextile", R"({"messages": [{"update": [{"hextile": [0, 0, 4, 4]}]}]})", "ZADI"},
        {"back buffer 2", R"({"messages": [{"update": [{"backbuffer": [2, 0, 0, 1]}]}]})",
         "unsupported backbuffer idx"},
        {"bad JPEG header offset", R"({"messages": [{"update": [{"jpeg_bad_offset": [0, 0, 8, 8]}]}]})",
         "JPEG decode failed - invalid header offset"},
        {"rectangle past the edge", R"({"messages": [{"update": [{"raw": [60, 0, 8, 1, 255]}]}]})",
         "invalid update sizes"},
        {"desktop size above 32767", R"({"messages": [{"update": [{"desktop": [40000, 1]}]}]})",
         "invalid desktop size"},
        {"cursor above 1024", R"({"messages": [{"update": [{"cursor": [2000, 1]}]}]})", "invalid cursor size"},
        {"cut text above 2 MiB", R"({"messages": [{"cut": 3000000}]})", "cut text too long"},
        {"drag and drop below 2", R"({"messages": [{"dnd": 1}]})", "invalid drag&drop length"},
        {"colour map past 256, then pixels, one byte a write",
         R"({"one_byte": true, "messages": [{"colour_map": [250, 10]}, {"dnd": 4},
             {"update": [{"raw": [0, 0, 4, 4, 65280]}]}], "linger": 1})",
         ""},
    };
    folder dir(std::to_string(getpid()) + "-hostile");
    for (const auto &c : cases) {
        write_file(dir / "script.json", c.script);
        // A leftover events file still holds the last server's "listening" line, and
        // wait_listening would return before the new server is ready.
        std::filesystem::remove(dir / "events");
        // A unix socket cannot be bound to a path that already exists.
        std::filesystem::remove(dir / "script.sock");
        // The viewer's limit of 15 seconds is below the server's 20, so a stuck case ends on the
        // viewer's side first.
        child server({PYTHON3, KVSC_VIEWER, "--serve", dir / "script.json", "--unix", dir / "script.sock", "--events",
                      dir / "events", "--record", dir / "received", "--max-seconds", "20"},
                     dir / "server.out");
        ASSERT_TRUE(wait_listening(server, dir / "events")) << c.name << read_file(dir / "server.out");
        const std::string sock = dir / "script.sock";
        std::string summary;
        const int status = view(dir, sock, {"--quiet-ms", "500", "--max-seconds", "15"}, summary);
        // Checked for refused scripts too: the viewer hanging up must not count as a failure of
        // the server.
        EXPECT_EQ(server.wait(30000), 0) << c.name << read_file(dir / "server.out");
        if (*c.error) {
            EXPECT_EQ(status, 1) << c.name << ": " << summary;
            // The quotes around the message make this a match of the whole error text, not of a
            // part of it.
            EXPECT_NE(summary.find(std::string("\"error\": \"") + c.error + "\""), std::string::npos)
                << c.name << ": " << summary;
            EXPECT_NE(read_file(dir / "view.log").find("exception; proto_state:"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(status, 0) << c.name << ": " << summary;
            EXPECT_NE(summary.find("\"frames\": 1"), std::string::npos) << c.name << ": " << summary;
        }
        // What the decoder answered: 3.8, security type 1, shared.
        const std::string received = read_file(dir / "received");
        // Twelve bytes of version line, one for the chosen security type and one for the shared
        // flag make 14.
        const std::string answer("RFB 003.008\n\x01\x01", 14);
        if (std::string(c.name) == "old version") {
            EXPECT_EQ(received, "") << "nothing is answered to a refused version";
        } else if (std::string(c.name) == "no security type 1") {
            // The version is answered, but with no acceptable type on offer the decoder stops
            // before choosing one, which leaves the first 12 bytes.
            EXPECT_EQ(received, answer.substr(0, 12));
        } else {
            // Just the opening is compared, since the viewer's later messages follow it in the
            // record.
            EXPECT_EQ(received.substr(0, 14), answer) << c.name;
        }
    }
}

// The simulator records the server's stream while decoding it, then a scripted server plays the
// recording to kvsc_view. Both decoders thus see the same bytes, and a difference between the
// pictures lies in the decoding.
TEST(KvscViewEndToEnd, OneRecordedStreamDecodesIntoTheSameFrameTwice)
{
    folder dir(std::to_string(getpid()) + "-replay");
    auto served = serve(dir, {"--scene", "moving window", "--frames", "4"}, 1);
    ASSERT_TRUE(wait_listening(*served, dir / "events"));
    const std::string sock = dir / "serve.sock";
    child simulator({PYTHON3, KVSC_VIEWER, "--unix", sock, "--preset", "ZRLE_16", "--record",
                     dir / "stream", "--png", dir / "simulator.png"},
                    dir / "simulator.out");
    ASSERT_EQ(simulator.wait(60000), 0) << read_file(dir / "simulator.out");
    EXPECT_EQ(served->wait(20000), 0);

    write_file(dir / "replay.json", "{\"replay\": \"" + (dir / "stream") + "\", \"linger\": 2}");
    // Its own events file and socket keep it apart from the first server, whose "listening" line
    // is still in the folder.
    child server({PYTHON3, KVSC_VIEWER, "--serve", dir / "replay.json", "--unix", dir / "replay.sock", "--events",
                  dir / "replay-events"},
                 dir / "server.out");
    ASSERT_TRUE(wait_listening(server, dir / "replay-events"));
    const std::string replay_socket = dir / "replay.sock";
    std::string summary, compared;
    // A recording cannot adapt to what the viewer asks for, so the preset has to be the one it was
    // made with.
    ASSERT_EQ(view(dir, replay_socket, {"--preset", "ZRLE_16", "--png", dir / "view.png"}, summary), 0) << summary;
    EXPECT_EQ(server.wait(30000), 0);
    // The reference is the simulator's picture, not the served screen, so the colours lost by a
    // 16-bit preset do not count and equality can be demanded.
    EXPECT_EQ(compare(dir, dir / "simulator.png", dir / "view.png", "0", "0", compared), 0) << compared;
}
