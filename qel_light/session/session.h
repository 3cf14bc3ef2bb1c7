#pragma once
// The session layer's process-wide pieces.
#include <mirn-rpt/core/tr_callback.h>

namespace qel_light {

// The translator the session layer was started with, or, before that, one
// that gives back the source text.
mirn::tr_callback &get_translator();

} // namespace qel_light
