#!/usr/bin/env bash
# The demo command: installs what is missing, builds the plug-in, the host and the
# simulators, and runs the demo pipeline with the runner. Extra arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF \
    -DVISTREL_BENCH=OFF >/dev/null
cmake --build build/release >/dev/null
exec build/release/tools/vistrel-run/vistrel-run examples/demo.json "$@"
