#pragma once
// The boundary views live with the base library's futures; this name stays
// for the session host's existing includes.
#include <mirn-rpt/core/xapi.h>
