#pragma once

// A broken property aborts with a line that fuzz/run.sh shows, so libFuzzer reports it.

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fuzz_check {

[[noreturn]] inline void mismatch(const char* what) {
    std::fprintf(stderr, "oracle mismatch: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        mismatch(what);
    }
}

// Reports an exception of a type the code under test must not throw, then aborts.
[[noreturn]] inline void unexpected(const char* where, const std::exception& e) {
    std::fprintf(stderr, "oracle mismatch: %s threw an unexpected exception: %s\n", where,
                 e.what());
    std::abort();
}

}  // namespace fuzz_check
