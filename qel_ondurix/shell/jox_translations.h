#pragma once
// The application's translation data, each file the packet form of the
// translation engine: the installed file ("translations/translations" in
// the installation directory), which the service replaces with newer data
// from its servers or the command line, and the GUI's downloaded file
// ("qel_jox_tr.dat" beside the executable, never the working directory,
// which for the GUI is the shared temporary one). Also the automatic
// upgrade round: when the service asks its servers for newer data.
//
// Data counts only with a sequence and a non-empty first table; newer data
// has the greater sequence, compared as byte strings. A file is written
// under a temporary name (never through a link) and renamed into place, so
// a reader sees the old or the new data; a failed write changes nothing.
//
// All calls come from the Qt main thread; the cached installed sequence and
// the auto-check flag have no lock.
#include <mirn-rpt/data/tr_engine.h>

#include <cstdint>
#include <string>

namespace qel_jox {

// Fills `engine` from the downloaded (true) or installed (false) data. A
// missing or damaged file logs "failed to get translations" and leaves the
// engine empty; never throws.
void translations_get(mirn::tr_engine &engine, bool downloaded);

// The installed data's sequence, read once and cached ("" without data).
std::string translations_seq();

// Installs `data` when it is valid and newer than the installed data. True
// when the data is valid and, if newer, stored; false for invalid data or a
// failed write, which leaves the installed file and the cache as they were.
bool translations_set(const std::string &data);

// Automatic upgrades ("Qel Ondurix\tr_auto_upgrade" holds the Unix time of
// the last round; "qelondurix::read_trans" asks for a round now).
bool translations_auto_defined();
// Whether a round is due: asked for, or more than 7 days (either way) since
// the last one. Remembered for translations_auto_end.
bool translations_auto_check();
// Marks now as the last round.
void translations_auto_init();
// Ends the round that the last translations_auto_check found due; later
// calls do nothing until the next due check.
void translations_auto_end();

// Unix seconds for the automatic rounds; tests point it at their clock.
extern int64_t (*g_translations_now)();
// Forgets the cached sequence and the auto-check flag (tests).
void translations_reset();

// The GUI upgrade checker's view of the translation data.
struct translations_upgrade {
    std::string installed;
    std::string downloaded;
    // The newest sequence known: installed, downloaded or saved.
    std::string current;
    // Downloaded data newer than the installed data; "" when none.
    std::string pending;

    void init();
    // Stores valid data newer than `current` and `pending` as the downloaded
    // file; a write that fails logs and stores nothing.
    void save(const std::string &data);
    // The absolute path of the downloaded file when `pending` is set, else "".
    std::string path() const;
};

} // namespace qel_jox
