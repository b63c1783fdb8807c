#!/usr/bin/env bash
# Installs the Debian packages a build needs. As root it installs what is missing;
# otherwise it prints the one apt-get line and stops when something is missing.
#
#   scripts/setup.sh          everything the tests, fuzzers and benchmarks need
#   scripts/setup.sh demo     only what the demo build needs (no test toolchain)
set -euo pipefail

demo=(
    cmake ninja-build g++ pkg-config
    libsystemd-dev nlohmann-json3-dev dbus-daemon graphviz
    libboost-dev libboost-thread-dev libboost-system-dev libboost-exception-dev
)
tests=(
    clang libclang-rt-14-dev clang-format python3
    libgtest-dev libgmock-dev libbenchmark-dev
)

case "${1:-all}" in
    demo) packages=("${demo[@]}") ;;
    all) packages=("${demo[@]}" "${tests[@]}") ;;
    *)
        echo "usage: $0 [demo]" >&2
        exit 2
        ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
