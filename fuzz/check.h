// Checks shared by the fuzz targets. A failed check prints what failed and
// aborts, which libFuzzer records as a finding with the input that caused it.
#pragma once

[[noreturn]] void fuzzFailure(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzzFailure(#condition, __FILE__, __LINE__))
