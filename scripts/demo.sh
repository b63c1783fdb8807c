#!/usr/bin/env bash
# The demo command: installs what the demo build needs, builds the plug-in, the host and the
# simulators, and runs the demo pipeline with the runner, on a persistent store of its own.
# Extra arguments go to the runner.
#
# The first build shows its progress; later ones are quiet while nothing changes. A build
# that fails shows its errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo
build=build/release
log=$build/demo-build.log
mkdir -p "$build"
first=false
[ -f "$build/build.ninja" ] || first=true

if $first; then
    echo "Building the demo in $build (the first time takes a few minutes)..." >&2
fi
# The release preset without the benchmarks, whose library the demo does not install.
if ! cmake --preset release -DVISTREL_BENCH=OFF -DVISTREL_FUZZ=OFF >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: configuring the build failed (above; also in $log)" >&2
    exit 1
fi
if $first; then
    if ! cmake --build "$build" --target vistrel-run 2>&1 | tee "$log" >&2; then
        echo "demo: the build failed (above; also in $log)" >&2
        exit 1
    fi
elif ! cmake --build "$build" --target vistrel-run >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: the build failed (above; also in $log)" >&2
    exit 1
fi
# The settings the demo saves go to a store folder of its own, gone when it ends, so the
# shared store (where examples/api.json keeps its settings) is left as it was.
store=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-demo-store-XXXXXX")
trap 'rm -rf "$store"' EXIT
status=0
VISTREL_PSTORE_DIR=$store "$build/tools/vistrel-run/vistrel-run" examples/demo.json "$@" || status=$?
exit $status
