#pragma once
// The application's translation data: the file shipped in the installation
// ("translations/translations") or the one stored by an upgrade
// ("qel_jox_tr.dat" in the current directory), each the packet form of the
// translation engine.
#include <mirn-rpt/data/tr_engine.h>

namespace qel_jox {

// Fills `engine` from the stored (true) or shipped (false) data. A missing
// or damaged file logs "failed to get translations" and leaves the engine
// empty; never throws.
void translations_get(mirn::tr_engine &engine, bool stored);

} // namespace qel_jox
