/*
 * Defines the timer base's virtual destructor out of line, in one place.
 */
#include "CZQTimer.h"

CZQTimer::~CZQTimer() = default;
