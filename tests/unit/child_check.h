// Checks inside a forked child, which must not return into the test runner.
#pragma once

#include <unistd.h>

#include <cstdio>

// Ends a child with 0 when the condition holds, else with the line number.
#define CHILD_CHECK(condition)                                                   \
    do {                                                                         \
        if (!(condition)) {                                                      \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            _exit(__LINE__ % 250 + 1);                                           \
        }                                                                        \
    } while (0)
