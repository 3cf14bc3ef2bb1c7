// The other process of the two-process tests: one small behaviour per mode.
// Modes that hold something report on standard output and keep it until
// their standard input ends.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/lock_file.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Any name other than "usr" selects the system store, including a mistyped one.
xstd::StorageLocation location(const std::string &name) { return name == "usr" ? xstd::user : xstd::system; }

// Values come as hex because a command-line argument cannot carry a NUL byte. The parameter is a
// copy, as dehexcode works in place.
std::string unhex(std::string text)
{
    xstd::dehexcode(text);
    return text;
}

// The flush matters: standard output to a pipe is fully buffered, and a parent waiting for this
// line would otherwise see nothing while the child holds its lock.
void say(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Input is discarded; both end of file (0) and an error (-1) end the loop.
void wait_for_end_of_input()
{
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

class printer : public mirn::fs_notifier {
public:
    // Stops the notifier while the printer part still exists, so that changed is not called on a
    // half-destroyed object.
    ~printer() override { stop_notifier(); }
    void changed(const std::string &key) override { say(key); }
};

} // namespace

// Exits with 0 when the mode ran, 1 after a mirn::exception and 2 for an unknown mode or a wrong
// number of arguments.
int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    xstd::init_storage();
    try {
        if (mode == "set" && argc == 5) {
            xstd::set_config_string_ex(location(argv[2]), argv[3], unhex(argv[4]), xstd::file);
            return 0;
        }
        if (mode == "get" && argc == 4) {
            say(xstd::hexcode(xstd::get_config_string_ex(location(argv[2]), argv[3])));
            return 0;
        }
        if (mode == "flip" && argc == 4) {
            // Two values of different lengths, written in turn.
            const std::string a(65536, 'a'), b(100000, 'b');
            // Even rounds write a and odd rounds b, so neighbouring writes differ in both length
            // and content.
            for (int i = 0, n = std::atoi(argv[3]); i < n; ++i)
                xstd::set_config_string_ex(xstd::system, argv[2], i % 2 ? b : a, xstd::file);
            return 0;
        }
        if (mode == "lock") {
            mirn::lock_file lock(argv[2]);
            say(std::string(lock.locked() ? "1 " : "0 ") + lock.locked_by());
            // The lock is a local object, so it stays held through this wait and is released on
            // return.
            wait_for_end_of_input();
            return 0;
        }
        if (mode == "lock_dir" || mode == "lock_instance") {
            std::unique_ptr<mirn::lock_directory> lock;
            if (mode == "lock_dir")
                lock = std::make_unique<mirn::lock_directory>(argv[2]);
            else
                lock = std::make_unique<mirn::lock_instance>(argv[2]);
            // The inner lock pointer is tested first because it may be null.
            say(std::string(lock->lock && lock->lock->locked() ? "1 " : "0 ") + lock->path);
            wait_for_end_of_input();
            return 0;
        }
        if (mode == "watch_key" && argc == 4) {
            printer watcher;
            watcher.add_key(location(argv[2]), argv[3], 0);
            wait_for_end_of_input();
            return 0;
        }
    } catch (const mirn::exception &e) {
        say("exception " + e.description());
        return 1;
    }
    return 2;
}
