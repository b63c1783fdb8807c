#!/usr/bin/env bash
# Builds the whole project for another architecture (plug-in, platform forms, runner,
# simulators and tests; no fuzzers, no sanitizers) and runs every test through qemu-user.
# Programs the tests start go through the same emulator, so no binfmt handler is needed;
# the bus daemon is the machine's own.
#
#   scripts/cross.sh arm64      build/arm64, then its tests, then the plug-in built alone
#                               against its installed platform and packaged (scripts/sdk.sh)
# It also holds that a 32-bit ARM target (armhf) stops at configure, with its reason.
#   JOBS=N                      parallel build and test jobs (default: the core count)
set -uo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
    arm64) ;;
    *)
        echo "usage: $0 arm64" >&2
        exit 2
        ;;
esac
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh cross || exit 1
set -e
cmake --preset "$arch"
cmake --build "build/$arch" -j "$jobs"
set +e
ctest --test-dir "build/$arch" --output-on-failure -j "$jobs"
status=$?

# CTest counts programs; the cases inside them, and the ones skipped under emulation with
# the reason each gave, are read off the log of the run.
awk '
    /^\[ RUN      \]/ { run++ }
    /^\[       OK \]/ { passed++ }
    /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { failed++ }
    / Skipped$/ { getline why; reason = why }
    /^\[  SKIPPED \] .*\([0-9]+ ms\)$/ { skipped++; print "skipped: " $4 ": " reason }
    END { printf "cases under emulation: %d run, %d passed, %d failed, %d skipped\n", run, passed, failed, skipped }
' "build/$arch/Testing/Temporary/LastTest.log"

echo "== armhf: a configure for 4-byte pointers stops"
rm -rf build/armhf
if cmake -G Ninja -S . -B build/armhf -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=armv7l \
    -DCMAKE_C_COMPILER=arm-linux-gnueabihf-gcc -DCMAKE_CXX_COMPILER=arm-linux-gnueabihf-g++ \
    >build/armhf.log 2>&1; then
    echo "armhf: configured, but must stop" >&2
    status=1
elif ! grep -E '^ +data-external builds for 64-bit targets only' build/armhf.log; then
    cat build/armhf.log >&2
    status=1
fi

JOBS=$jobs bash scripts/sdk.sh "$arch" "build/$arch" || status=1
exit $status
