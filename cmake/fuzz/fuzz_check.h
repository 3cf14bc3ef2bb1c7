#pragma once
// The oracle check of a fuzz target: a broken promise aborts with the place
// and the condition, which libFuzzer and the replay test both report.
#include <cstdio>
#include <cstdlib>

#define QEL_FUZZ_CHECK(condition)                                                                \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
