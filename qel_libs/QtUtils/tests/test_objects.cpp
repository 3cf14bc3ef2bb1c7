// The test objects are header-only; this file lets their header be scanned
// for the meta-object compiler.
#include "test_objects.h"
