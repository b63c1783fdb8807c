#!/usr/bin/env bash
# The test command: installs what is missing, checks that the sources are clang-formatted,
# builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# tests (any sanitizer report fails them), runs each fuzzer for a bounded time, then runs
# the benchmarks once for their own checks and a short soak of the demo pipeline; then
# builds the plug-in alone against the installed platform, packages it and checks the
# packages (lintian, the same bytes from a second folder) and an outside plug-in, and
# last builds all for arm64 and runs its tests, SDK build and packages under qemu-user.
# Every stage runs even when an earlier one failed; the last line says what passed and
# what failed.
#
#   JOBS=N           parallel jobs of the builds and of ctest (default: every core)
#   FUZZ_SECONDS=N   seconds per fuzzer (default 20; 0 skips the fuzzers)
#   SOAK_FRAMES=N    frames of the short soak (default 500000)
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "JOBS must be a whole number of jobs from 1, not \"$jobs\"" >&2
    exit 2
fi
# Builds made by the stages' own scripts (the soak's) keep to it too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

bash scripts/setup.sh || exit 1
fuzz_seconds=${FUZZ_SECONDS:-20}
if [[ ! $fuzz_seconds =~ ^[0-9]+$ ]]; then
    echo "FUZZ_SECONDS must be a whole number of seconds, not \"$fuzz_seconds\"" >&2
    exit 2
fi
summary=()
failed=0
result() {  # stage, status
    if [ "$2" -eq 0 ]; then
        summary+=("$1 passed")
    else
        summary+=("$1 FAILED")
        failed=1
    fi
}

# Every build set-up is a preset of CMakePresets.json (asan, fuzz, release, arm64, sdk).
# The interface sources are the generator's output as it writes them, so they are left out.
echo "== format (clang-format, the repository's .clang-format)"
git ls-files -z '*.cpp' '*.h' ':!generated/' | xargs -0 clang-format --dry-run --Werror
result format $?

echo "== tests (ASan + UBSan)"
(
    set -e
    cmake --preset asan
    cmake --build build/asan -j "$jobs"
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
)
result tests $?

if [ "$fuzz_seconds" -eq 0 ]; then
    echo "== fuzzers: skipped (FUZZ_SECONDS=0)"
    summary+=("fuzzers skipped")
else
    echo "== fuzzers (libFuzzer + ASan + UBSan, ${fuzz_seconds}s each)"
    (
        set -e
        cmake --preset fuzz
        cmake --build build/fuzz -j "$jobs"
        bash fuzz/run.sh build/fuzz "$fuzz_seconds"
    )
    result fuzzers $?
fi

# Timings on a shared machine are noise; the benchmarks' allocation checks are not, so every
# ratio is printed "(not checked)". The coefficient-of-variation rows are left out: for
# counters that are all 0 they read "-nan%". So is the Google Benchmark library's banner
# "Library was built as DEBUG": Debian's package of the library is built without NDEBUG,
# which says nothing of our code, built here as Release.
echo "== benchmarks (each run once for its allocation checks; times are indicative only here)"
export VISTREL_BENCH_NO_RATIO_CHECK=1
bench_status=0
if cmake --preset release && cmake --build build/release -j "$jobs"; then
    while IFS= read -r bench; do
        echo "-- $bench"
        "$bench" --benchmark_min_time=0.05 --benchmark_color=false 2>&1 |
            grep -v -E '_cv +|Library was built as DEBUG' || bench_status=1
    done < <(find build/release/bench -type f -executable -name '*_bench' | sort)
else
    bench_status=1
fi
result benchmarks $bench_status

# Short form of the soak; `bash scripts/soak.sh examples/demo.json 10000000` is the long one.
echo "== soak (${SOAK_FRAMES:-500000} frames of the demo pipeline with random faults)"
bash scripts/soak.sh examples/demo.json "${SOAK_FRAMES:-500000}"
soak_status=$?
if [ "$soak_status" -eq 3 ]; then
    summary+=("soak NOT JUDGED (too short; raise SOAK_FRAMES)")
    failed=1
else
    result soak $soak_status
fi

# The plug-in as its users build it, natively and for the camera: see scripts/sdk.sh and
# scripts/cross.sh.
echo "== sdk amd64 (the plug-in alone against the installed platform, and its package)"
JOBS=$jobs bash scripts/sdk.sh amd64 build/release
result "sdk amd64" $?
echo "== arm64 (cross build, every test under qemu-user, the SDK build and package)"
JOBS=$jobs bash scripts/cross.sh arm64
result arm64 $?

line=""
for s in "${summary[@]}"; do
    line+="${line:+, }$s"
done
echo "summary: $line"
exit $failed
