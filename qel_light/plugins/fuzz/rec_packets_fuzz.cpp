// libFuzzer target: the recorder's reading of the packets handed to
// "rec.data" (the payload with the stream, source and module names pushed
// after it), written into a file in memory. The input is split at "|||"
// into packets. Any packets end in a file, never a crash: the magic, the
// header up to its zero byte, then channel records of 108 bytes and data
// records whose length fits, each data record on a channel announced
// before it.
#include <qel_light/plugins/recording/recorder.h>
#include <qel_light/plugins/recording/recording_files.h>

#include "fuzz_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

uint32_t u32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

std::string contents(int fd)
{
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append(buf, size_t(n));
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const int fd = ::memfd_create("rec", MFD_CLOEXEC);
    QEL_FUZZ_CHECK(fd >= 0);
    const int reader = ::dup(fd);
    mirn::refc_obj<qel_recording::recorder_i> rec = qel_recording::get_recorder();
    rec->start_file(std::make_unique<qel_recording::rec_file>(fd, "memory"), {{"HOST", "fuzz"}}, true);
    for (size_t at = 0;;) {
        const size_t end = input.find("|||", at);
        rec->add_packet(mirn::netbuf::from_string(input.substr(at, end == std::string::npos ? end : end - at)));
        if (end == std::string::npos)
            break;
        at = end + 3;
    }
    rec->close_file();
    rec->last_cut_time(); // after everything posted before it
    const std::string file = contents(reader);
    ::close(reader);

    QEL_FUZZ_CHECK(file.compare(0, 6, "QEL_SR") == 0);
    size_t at = file.find('\0');
    QEL_FUZZ_CHECK(at != std::string::npos);
    ++at;
    std::set<uint32_t> channels;
    while (at < file.size()) {
        if (file[at] == 'C') {
            QEL_FUZZ_CHECK(at + 108 <= file.size());
            channels.insert(u32_at(file, at + 4));
            at += 108;
        } else {
            QEL_FUZZ_CHECK(file[at] == 'D' && at + 12 <= file.size());
            const uint32_t id = static_cast<unsigned char>(file[at + 2]) |
                                uint32_t(static_cast<unsigned char>(file[at + 3])) << 8;
            QEL_FUZZ_CHECK(channels.count(id) == 1);
            const uint64_t length = u32_at(file, at + 8);
            QEL_FUZZ_CHECK(at + 12 + length <= file.size());
            at += 12 + length;
        }
    }
    return 0;
}
