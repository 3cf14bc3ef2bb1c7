#pragma once
// qel_recording::recorder_i: turns the session data handed to "rec.data"
// into a recording file (".tvq"): the magic "QEL_SR", the header text of
// sorted "NAME=VALUE" lines and a zero byte, then channel records ('C', 108
// bytes) and data records ('D', a 12-byte head and the payload), integers
// little-endian.
//
// Guarantees: add_packet copies the buffer (sharing its chunks) and returns
// at once; every other operation is posted too, and all of them run one at
// a time in calling order on the recorders' writer thread, each holding a
// reference to its recorder. last_cut_time waits for its answer (never call
// it from the writer thread); time_base reads an atomic. While no file is
// open at most 5 MiB of packets wait (the oldest drop first); packets posted
// but not yet handled are capped too (64 MiB), past which new packets drop.
// Every drop sets the last cut time. A failed write loses that packet (or
// ends the header) and writing goes on; nothing is reported.
#include "recording_files.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qel_recording {

using string_map = std::map<std::string, std::string>;

class recorder_i : public mirn::refc_obj_class {
public:
    // The payload followed by the stream, source and module names, pushed
    // in that order.
    virtual void add_packet(const mirn::netbuf &packet) = 0;
    virtual void start_file(std::unique_ptr<rec_file> file, const string_map &variables, bool reset) = 0;
    virtual void resume_file(std::unique_ptr<rec_file> file, int64_t time_base) = 0;
    virtual void close_file() = 0;
    virtual int64_t last_cut_time() = 0;
    virtual uint32_t time_base() = 0;
};

mirn::refc_obj<recorder_i> get_recorder();

// Test seams: the pre-buffer (5 MiB) and the posted-bytes cap (64 MiB) of
// recorders made afterwards.
void set_limits(uint64_t pre_buffer, uint64_t posted);

// Recorders alive: each ends once its last posted operation (its file's
// closing among them) has run.
int32_t live_recorders();

// The header text of a file: sorted lines, a line feed or zero byte inside
// a name or value written as a blank.
std::string header_text(const string_map &variables);

} // namespace qel_recording
