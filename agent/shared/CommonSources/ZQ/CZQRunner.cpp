#include "CZQRunner.h"

CZQRunner::~CZQRunner() = default;
