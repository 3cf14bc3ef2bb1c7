#pragma once
// mirn::rpcfilezip: the zip archive of a file selection, produced chunk by
// chunk while the file transfer sends it, so that the download needs
// neither the whole archive in memory nor a finished archive on disk.
//
// Guarantees:
// - A worker thread starts compressing at construction. next() yields the
//   archive's bytes in order, each once; only bytes the zip writer will not
//   patch any more are handed out. After the end, every next() completes
//   at once with an empty chunk (prepare's `last` true).
// - At most 1 MiB of the archive is held in memory; older bytes go to
//   private temporary files (see netbuff_offload). The worker pauses before
//   its next item while more than 10 MiB of final bytes wait to be taken; a
//   request wakes it.
// - Futures complete while the producer's mutex is held, on the thread of
//   next() when the bytes were ready, else on the worker thread.
// - With a base folder, every file is listed and opened beneath it without
//   following a link (see open_beneath), the whole-folder expansions
//   included; only regular files are read. A selection path holding ".."
//   gives an empty archive.
// - stop() (and the release of the last reference) ends the worker at its
//   next check, fails every pending request with mirn::exception "stopped"
//   and joins the worker; later requests fail the same way. Destroy the
//   producer through its last reference (or call stop() first): the worker
//   calls the virtual prepare() until then.
#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mirn {

class rpc_zip_files;

class rpcfilezip : public refc_obj_class {
public:
    enum worker_state { compressing = 0, throttled = 1, complete = 2, stopped = 3 };

    // Archive offsets of the buffer, for monitoring: bytes written so far
    // (end), the first byte not handed out (start), the end of the final
    // bytes (mark), and the bytes held in memory.
    struct buffer_stats {
        uint64_t end = 0;
        uint64_t start = 0;
        uint64_t mark = 0;
        int memory = 0;
    };

    // Takes the selection's path and moves its children out of it.
    // mirn::exception "rpc_zip_files" when the archive cannot be made.
    rpcfilezip(rpcfile &selection, bool utf8_names, const std::string *base = nullptr);
    ~rpcfilezip() override;
    bool release_hook() override;

    // The next chunk of at most `max` archive bytes (before prepare).
    fut<netbuf> next(int max);
    // Applied to every chunk before its future completes. `remaining` is 0
    // while the archive is being built, then the bytes still to be handed
    // out including this chunk; `last` is true once complete and empty.
    virtual netbuf prepare(const netbuf &chunk, uint64_t remaining, bool last);

    void stop();
    worker_state state() const;
    // Waits until the worker is in state `s`; false after the time-out.
    bool wait_for_state(worker_state s, int timeout_ms) const;
    buffer_stats stats();

private:
    friend class rpc_zip_files;
    rec_mutex m_mutex;
    std::unique_ptr<rpc_zip_files> m_worker;
};

} // namespace mirn
