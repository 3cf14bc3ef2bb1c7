#pragma once
// Remote actions: a signed program package the server supplies, run as a
// child of the service for a remote client's "exec" request.
//
// qel_jox::action carries one request from its creation to its end: the
// package comes from the local cache or over the connection's ACTIONS
// channel, is verified against the trusted keys, must match the request,
// is unpacked into a locked folder of the actions directory and its program
// runs with its output streamed into a file there.
//
// Guarantees:
// - Nothing is unpacked or run unless the package's signature verifies and
//   its "name", "execute", "allow" and "signature" equal the request's;
//   "execute" names a file of the unpacked folder (no separator), and the
//   archive's names stay inside it (extract_lz_files_ex).
// - The pending table (stream id -> action waiting for authentication or a
//   download) is guarded by the global lock, held only to look up, insert
//   or remove. An action that waits longer than g_pending_timeout_ms, or
//   beyond the 64 newest of its connection, is dropped with
//   "Action canceled.".
// - Output goes to a 0600 file in chunks of at most 8192 bytes; a program
//   silent for the silence time-out is killed (-9); one that closed its
//   output and has not ended a second later is killed and reported -9.
// - The program runs on its own executor thread; the action (and with it
//   the unpacked folder) goes when the last holder lets it go.
// - Texts thrown by the steps are the failure texts of the protocol;
//   notifications and history records that cannot be sent are dropped.
#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/thread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirn {
class lock_directory;
class process;
} // namespace mirn

namespace qel_jox {

class action : public mirn::refc_obj_class {
public:
    action(std::string stream_id, const string_map &definition, const string_list &arguments,
           mirn::refc_obj<control_rpc> rpc);
    ~action() override;
    action(const action &) = delete;
    action &operator=(const action &) = delete;

    // The pending action of the stream (removed from the table with
    // `remove`); throws an int when none is pending.
    static mirn::refc_obj<action> take_action(const std::string &stream_id, bool remove);
    // true: pending under the stream id (replacing any other); false: not.
    void latch(bool on);
    // true: started from the cached package (or running already); false: a
    // download was started. Throws a failure text.
    bool try_start();
    // After a download: load, cache, run; failures are reported to the
    // server and the action leaves the table. Nothing for a running action.
    void continue_start(const mirn::netbuf &package);
    // Verifies the package and takes its fields; throws a failure text.
    void load(const mirn::netbuf &package);
    // Unpacks and starts the program; throws a failure text.
    void start_execution();
    // Records the text as the error text and throws it.
    [[noreturn]] void JOX_THROW(const std::string &text);
    // Watches the program to its end (executor thread).
    void process_monitor();

    // The verified packages, "action_cache_*" in "cache" of the
    // installation directory; pruned once per process.
    class cache {
    public:
        cache();
        void prepare_cache();
        // Older modification time first; equal times by path.
        static bool mtime_sort(std::string a, std::string b);
        std::string path;
        int max_files = 40;
    };
    // "actions" in the installation directory: unpacked packages (removed
    // once per process) and the program output (kept).
    class actions_dir {
    public:
        actions_dir();
        void clean();
        std::string path;
    };
    class _action_executor : public mirn::thread {
    public:
        explicit _action_executor(mirn::refc_obj<action> a);

    protected:
        void run() override;

    private:
        mirn::refc_obj<action> m_action;
    };

    // The silence time-out of a "timeouts" value (10 to 600 s).
    static int32_t silence_timeout(const std::string &timeouts);
    // The output file suffix of the package fields.
    static std::string output_suffix(const string_map &fields);

    // Test seams: keys trusted besides the built-in ones, a silence
    // time-out that overrides the package's (seconds, 0: none), the pending
    // table's clock (ms) and its time-out.
    static void set_test_keys(std::vector<std::string> key_blobs);
    static std::atomic<int32_t> g_silence_override_s;
    static int64_t (*g_now_ms)();
    static std::atomic<int64_t> g_pending_timeout_ms;
    static constexpr size_t max_pending_per_connection = 64;
    // Called at the end of every destruction, on the destroying thread.
    static std::atomic<void (*)()> g_destroyed;
    // Drops the process-wide cache and actions directory objects and the
    // pending table, so the next action prepares them again (tests).
    static void reset_for_tests();
    static size_t pending_count();

    std::string name;
    std::string cache_path;
    string_map definition;
    string_map package_fields;
    string_list arguments;
    std::string actions_path;
    mirn::refc_obj<control_rpc> rpc;
    std::string stream_id;
    std::string error_text;
    std::string package_content;
    int32_t silence_timeout_s = 10;
    std::unique_ptr<mirn::lock_directory> extraction_dir;
    int64_t start_time = 0;
    std::unique_ptr<mirn::process> program;
    std::string output_file_name;
    int64_t pending_since = 0;
    // Held by each step that loads or starts (try_start, continue_start):
    // a download arriving on the network thread and an authentication on
    // the dispatch thread may reach the same action at once, and its
    // program starts at most once.
    std::mutex step_mutex;
};

} // namespace qel_jox
