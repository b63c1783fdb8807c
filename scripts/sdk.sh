#!/usr/bin/env bash
# The plug-in as its users build it: the platform forms of a built tree install as an SDK,
# the plug-in's own sources alone (no sim/, tools/, stand-ins or tests) configure and build
# against that prefix, and make their packages. Checks the packaged plug-in's NEEDED
# entries, exports and run path, the packages' file lists and control fields and lintian's
# verdict; that the runner of the tree runs examples/datacache.json with this plug-in as
# with the tree's own; that a second build in another folder gives the same bytes; and
# that examples/outside_plugin, copied out of the tree, builds against the SDK with no
# flags of its own and runs.
#
#   scripts/sdk.sh amd64 build/release    the tree to take the platform from
#   scripts/sdk.sh arm64 build/arm64      (cross: the runner goes through qemu-user)
#   JOBS=N                                parallel jobs of the first build (default: cores)
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
tree=${2:-}
if [ -z "$arch" ] || [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "usage: $0 amd64|arm64 BUILT_TREE" >&2
    exit 2
fi
jobs=${JOBS:-$(nproc)}
cross=()
sysroot=()
emulator=()
case "$arch" in
    amd64) preset=sdk ;;
    arm64)
        preset=sdk-arm64
        cached() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
        # The copies' toolchain file would look for a sysroot beside itself: the tree's.
        sysroot=(-DVISTREL_SYSROOT="$(cached VISTREL_SYSROOT)")
        cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake")
        emulator=("$(cached VISTREL_QEMU)" -L "$(cached VISTREL_SYSROOT)")
        ;;
    *)
        echo "unknown architecture $arch" >&2
        exit 2
        ;;
esac

work=$PWD/build/sdk-$arch
rm -rf "$work"
mkdir -p "$work"
fail() {
    echo "sdk $arch: $*" >&2
    exit 1
}
# Each step says how long it took, so the cost of each is seen in the test command's log.
step_start=$SECONDS
took() {
    echo "($1: $((SECONDS - step_start)) s)"
    step_start=$SECONDS
}
# The copies have no history: the packages are dated by the commit's time.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

echo "== sdk $arch: install the platform from $tree"
cmake --install "$tree" --component sdk --prefix "$work/prefix" >/dev/null

# Only what the plug-in's build reads, so nothing else can be used unseen; built in folder
# a, and again in folder b for the byte comparison.
plugin_build() {  # folder, jobs
    mkdir -p "$1/src"
    cp -r CMakeLists.txt CMakePresets.json cmake src generated packaging "$1/src/"
    cmake --preset "$preset" -S "$1/src" -B "$1/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
        "${sysroot[@]}" >"$1/configure.log"
    cmake --build "$1/build" -j "$2" --target deb >"$1/build.log"
}

echo "== sdk $arch: the plug-in alone against $work/prefix (preset $preset)"
plugin_build "$work/a" "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/a/build/CMakeCache.txt")
packages=$work/a/build/packages
deb=$packages/data-external_${version}_${arch}.deb
dbgsym=$packages/data-external-dbgsym_${version}_${arch}.deb
[ -f "$deb" ] && [ -f "$dbgsym" ] || fail "no packages in $packages"
staged=$work/staged
dpkg-deb -x "$deb" "$staged"
plugin=$(find "$staged" -name libdata-external.so)
[ -n "$plugin" ] || fail "nothing packaged"
echo "packaged: ${plugin#"$staged"}"
took "install, build and package"

needed=$(readelf -dW "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
for lib in $needed; do
    case "$lib" in
        libvistrel-shared.so | libapi-core.so | libsystemd.so.* | libboost_*.so.* | \
            libstdc++.so.* | libm.so.* | libgcc_s.so.* | libc.so.* | ld-linux-*.so.*) ;;
        *) fail "unexpected NEEDED entry $lib" ;;
    esac
done
if readelf -dW "$plugin" | grep -E '\((RPATH|RUNPATH)\)'; then
    fail "the installed plug-in has a run path"
fi
exports=$(nm -D --defined-only "$plugin" | awk '{print $3}')
echo "exports: $(echo $exports)"
[ "$exports" = lib_register_cpp ] || fail "exports more than lib_register_cpp"

echo "== sdk $arch: the runner of $tree on examples/datacache.json with the installed plug-in"
runner=("${emulator[@]}" "$tree/tools/vistrel-run/vistrel-run")
VISTREL_PLUGIN_DIR="$work/prefix/lib" LD_LIBRARY_PATH="$work/prefix/lib" \
    "${runner[@]}" --plugin "$plugin" examples/datacache.json \
    >"$work/run-sdk.jsonl" || fail "the run with the plug-in built alone failed"
"${runner[@]}" --plugin "$(realpath "$tree/src/libdata-external.so")" examples/datacache.json \
    >"$work/run-tree.jsonl" || fail "the run with the tree's plug-in failed"
[ -s "$work/run-sdk.jsonl" ] || fail "the run recorded nothing"
# The same records but for the clock's times ([seconds, microseconds]).
untimed() { sed -E 's/\[[0-9]+,[0-9]+\]/[time]/g' "$1"; }
cmp -s <(untimed "$work/run-sdk.jsonl") <(untimed "$work/run-tree.jsonl") ||
    fail "the two runs recorded different things"
echo "records: $(wc -l <"$work/run-sdk.jsonl"), the same as with the tree's plug-in"
took "two runs"

echo "== sdk $arch: packages"
multiarch=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
check_fields() {  # package file, package name
    [ "$(dpkg-deb -f "$1" Package)" = "$2" ] || fail "$2: package name"
    [ "$(dpkg-deb -f "$1" Version)" = "$version" ] || fail "$2: package version"
    [ "$(dpkg-deb -f "$1" Architecture)" = "$arch" ] || fail "$2: package architecture"
    [ -n "$(dpkg-deb -f "$1" Maintainer)" ] || fail "$2: maintainer"
    if dpkg-deb -f "$1" Description | awk 'length > 80 { found = 1 } END { exit !found }'; then
        fail "$2: a description line over 80 columns"
    fi
}
for file in "$deb" "$dbgsym"; do
    echo "$(basename "$file"):"
    listing "$file" | sed 's/^/  /'
    dpkg-deb -f "$file" | sed 's/^/  /'
done
expected=$(printf '%s\n' "./usr/lib/$multiarch/vistrel/plugins/libdata-external.so" \
    ./usr/share/doc/data-external/changelog.gz ./usr/share/doc/data-external/copyright \
    ./usr/share/lintian/overrides/data-external | sort)
[ "$(listing "$deb")" = "$expected" ] || fail "the package holds other files than the plug-in, its licence, change log and lintian overrides"
check_fields "$deb" data-external
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "package dependencies"
check_fields "$dbgsym" data-external-dbgsym
build_id=$(readelf -n "$plugin" | sed -n 's/.*Build ID: //p')
listing "$dbgsym" | grep -qx "./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ||
    fail "the debug package has no file for build-id $build_id"
if readelf -SW "$plugin" | grep -q '\.debug_info'; then
    fail "the packaged plug-in is not stripped"
fi

echo "== sdk $arch: lintian"
lintian --fail-on error,warning --display-info "$deb" "$dbgsym" 2>&1 |
    grep -v '^running with root privileges' || true
lintian --fail-on error,warning "$deb" "$dbgsym" >/dev/null 2>&1 || fail "lintian"
echo "lintian: no error, no warning (overrides: packaging/lintian-overrides)"
took "package checks and lintian"

echo "== sdk $arch: the same build in another folder gives the same bytes"
# Two jobs: the second build only has to exist, not be quick.
plugin_build "$work/b" 2
sums() {
    (cd "$1/build" && sha256sum src/libdata-external.so packages/*.deb)
}
sums "$work/a" | tee "$work/a.sha256"
sums "$work/b" >"$work/b.sha256"
cmp -s "$work/a.sha256" "$work/b.sha256" || {
    diff "$work/a.sha256" "$work/b.sha256" >&2
    fail "the builds in $work/a and $work/b differ"
}
echo "the same in $work/b"
took "second build and comparison"

echo "== sdk $arch: examples/outside_plugin, from a folder outside the tree, default flags"
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cp -r examples/outside_plugin/. "$outside/"
(
    cd "$outside"
    cmake -G Ninja -S . -B build -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}"
    cmake --build build
) >"$work/outside-build.log" 2>&1 || {
    cat "$work/outside-build.log" >&2
    fail "the outside plug-in did not build"
}
grep -E '^-- (The CXX compiler|Build files)|Linking' "$work/outside-build.log"
VISTREL_PLUGIN_DIR="$work/prefix/lib" LD_LIBRARY_PATH="$work/prefix/lib" \
    "${runner[@]}" --plugin "$outside/build/libpan-tilt-sum.so" "$outside/pipeline.json" \
    >"$work/outside-run.jsonl" 2>"$work/outside-run.err" || {
    cat "$work/outside-run.err" >&2
    fail "the run with the outside plug-in failed"
}
cat "$work/outside-run.jsonl"
want='{"frame":0,"block":"sum","port":"sum_out","value":7.5}
{"frame":2,"block":"sum","port":"sum_out","value":8.5}'
[ "$(cat "$work/outside-run.jsonl")" = "$want" ] || fail "the outside plug-in recorded other sums"
took "outside plug-in"
echo "sdk $arch: passed"
