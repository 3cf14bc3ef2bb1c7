#pragma once
// qel_light::plugin_loader: brings a session's wanted plug-ins from offered
// to loaded, in passes over the session object's available definitions:
// queue, prepare one at a time (a download over the relay when the host has
// no copy), unpack, open the library, call its entry point, then schedule
// the start of the session's plug-ins. Each step is published under
// "plugins.<name>.status" (and a preparation's error under ".error").
//
// Guarantees:
// - Passes, preparations and completions run on the executor given by
//   `post` (the plug-in executor, a single thread), one at a time; the
//   process-wide tables of loaded libraries and names are touched only
//   there.
// - At most one definition of a session is in preparation (state 2) or
//   download (state 3) at any time, and none while another of the same name
//   is between 2 and 6.
// - A library is opened once per full name and once per name for the life
//   of the process; a library whose entry point fails is released again.
// - A definition whose download cannot start waits (2 s, doubling to 60 s)
//   before the next attempt; one that cannot be downloaded at all (no
//   ticket, bad size) is invalid at once.
// - Nothing runs for a session object that is closed.
#include <qel_light/common/init_ifc.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qel_light {

class session_program_ifc_imp;

class plugin_loader {
public:
    using program_ref = mirn_abi::refc_obj<session_program_ifc_imp>;
    using def_ref = mirn::refc_obj<plugin_def>;
    // An opened library: `keep` holds it open, `entry` is its load_plugin_v4.
    struct library {
        std::shared_ptr<void> keep;
        plugin_abi::load_plugin_v4_fn entry = nullptr;
    };

    // Seams; each has the host's default when left empty.
    struct seams {
        // Runs a task on the plug-in executor.
        std::function<void(std::function<void()>)> post;
        // Runs a task on the command executor (the plug-in start).
        std::function<void(std::function<void()>)> post_commands;
        // The monotonic clock and a delayed task on the plug-in executor.
        std::function<int64_t()> now_ms;
        std::function<void(int64_t delay_ms, std::function<void()>)> run_after;
        // Starts the download of a definition; throws when it cannot start.
        std::function<void(const def_ref &def)> start_download;
        // Opens a library file; throws mirn::exception or anything else.
        std::function<library(const std::string &path)> open;
    };

    explicit plugin_loader(seams s = seams());

    // One pass over the object's definitions.
    void plugin_lib_load(const program_ref &program);

    // The process-wide tables, for tests.
    static bool library_loaded(const std::string &full_name);
    static void forget_loaded();

private:
    struct prep_record {
        std::string error;
        def_ref prepared;
    };

    void schedule_pass(const program_ref &program);
    void prepare(const def_ref &def, prep_record &record);
    void complete(const program_ref &program, const def_ref &def, prep_record &record);
    // True when the state changed.
    bool load(const program_ref &program, const def_ref &def);
    void wake_later(const program_ref &program, const def_ref &def, int64_t now);

    seams m_seams;
};

// The status text of a state.
const char *plugin_status_text(int32_t state);

} // namespace qel_light
