#pragma once
// The counted-interface handle lives with the base library's other boundary
// types; this name stays for the session host's existing includes.
#include <mirn-rpt/core/abi_refc.h>
