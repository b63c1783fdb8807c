#!/usr/bin/env bash
# The test command: installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the tests (any sanitizer report fails them), runs
# each fuzzer for a bounded time, then runs the benchmarks once for their own checks and a
# short soak of the demo pipeline.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

echo "== tests (ASan + UBSan)"
cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON \
    -DVISTREL_BENCH=OFF
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -f fuzz/run.sh ]; then
    echo "== fuzzers (libFuzzer + ASan + UBSan)"
    cmake -G Ninja -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVISTREL_FUZZ=ON
    cmake --build build/fuzz
    bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-20}"
fi

# Timings on a shared machine are noise; the benchmarks' allocation checks are not.
echo "== benchmarks (their allocation checks; figures are indicative only here)"
export VISTREL_BENCH_NO_RATIO_CHECK=1
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF -DVISTREL_BENCH=ON
cmake --build build/release
status=0
while IFS= read -r bench; do
    echo "-- $bench"
    "$bench" --benchmark_min_time=0.05 || status=1
done < <(find build/release/bench -type f -executable -name '*_bench' | sort)

# Short form of the soak; `bash scripts/soak.sh examples/demo.json 10000000` is the long one.
echo "== soak (${SOAK_FRAMES:-1000000} frames of the demo pipeline with random faults)"
bash scripts/soak.sh examples/demo.json "${SOAK_FRAMES:-1000000}" || status=1
exit $status
