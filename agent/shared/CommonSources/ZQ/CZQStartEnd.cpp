#include "CZQStartEnd.h"

CZQStartEnd::~CZQStartEnd() = default;
