#pragma once
// The agent directory lives in the common library now.
#include "../../../../shared/CommonSources/YNX2/CYNX2UserAgentDir.h"
