#pragma once
// A property the fuzz targets assert (round trips, bounds): a broken one ends
// the run like a crash, so libFuzzer keeps the input and replays report it.
#include <cstdio>
#include <cstdlib>

namespace qv::fuzz {

inline void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace qv::fuzz
