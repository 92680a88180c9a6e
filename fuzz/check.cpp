/*
 * Reports a failed check on stderr, then ends the process.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

void fuzzFailure(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "check failed: %s (%s:%d)\n", condition, file, line);
    // Returning here would break the [[noreturn]] promise.
    std::abort();
}
