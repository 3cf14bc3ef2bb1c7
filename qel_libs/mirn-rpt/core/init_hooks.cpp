// Stand-ins for the start-up hooks and services of modules that are not
// built yet. Each block is replaced by the module's own definition; keep
// them apart so that one can go without touching the others.
#include "exception.h"
#include "init.h"
#include "init_hooks.h"

#include <cstdlib>

namespace mirn {

} // namespace mirn
