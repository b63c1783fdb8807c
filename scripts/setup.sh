#!/usr/bin/env bash
# Installs the Debian packages a build needs. As root it installs what is missing;
# otherwise it prints the one apt-get line and stops when something is missing.
#
#   scripts/setup.sh          everything the tests, fuzzers and benchmarks need
#   scripts/setup.sh demo     only what the demo build needs (no test toolchain)
#   scripts/setup.sh cross    the arm64 cross compiler and qemu-user, and the arm64 sysroot
#                             in build/sysroot/arm64 (Debian's arm64 packages unpacked there,
#                             none installed on the machine)
set -euo pipefail

demo=(
    cmake ninja-build g++ pkg-config
    libsystemd-dev nlohmann-json3-dev dbus-daemon graphviz libjs-chart.js
    libboost-dev libboost-thread-dev libboost-system-dev libboost-exception-dev
)
cross=(
    crossbuild-essential-arm64 g++-arm-linux-gnueabihf qemu-user cmake ninja-build pkg-config dbus-daemon
    binutils dpkg-dev lintian
)
tests=(
    clang libclang-rt-14-dev clang-format python3 valgrind chromium lintian
    libgtest-dev libgmock-dev libbenchmark-dev
)

case "${1:-all}" in
    demo) packages=("${demo[@]}") ;;
    all) packages=("${demo[@]}" "${tests[@]}") ;;
    cross) packages=("${demo[@]}" "${cross[@]}") ;;
    *)
        echo "usage: $0 [demo|cross]" >&2
        exit 2
        ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

if [ "${1:-all}" = cross ]; then
    exec bash "$(dirname "$0")/sysroot.sh" arm64
fi
