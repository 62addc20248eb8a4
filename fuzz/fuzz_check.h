// The fuzz targets' checks: a failed one names itself on stderr and aborts, which libFuzzer records as a crash
// and the replay test as a failure. Only the fuzz targets write to stderr; the library code never does.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
