#!/usr/bin/env bash
# The plug-in as its users build it: the platform forms of a built tree install as an SDK,
# the plug-in's own sources alone (no sim/, tools/, stand-ins or tests) configure and build
# against that prefix, and CPack packages it. Checks the installed plug-in's NEEDED entries,
# exports and RUNPATH, the package's file list and control fields, and that the runner of
# the tree runs examples/datacache.json with this plug-in as with the tree's own.
#
#   scripts/sdk.sh amd64 build/release    the tree to take the platform from
#   scripts/sdk.sh arm64 build/arm64      (cross: the runner goes through qemu-user)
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
emulator=()
case "$arch" in
    amd64) ;;
    arm64)
        # The SDK is a root of its own beside the sysroot, for the cross build's searches.
        cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake"
            -DCMAKE_FIND_ROOT_PATH="$PWD/build/sdk-$arch/prefix")
        cached() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
        emulator=("$(cached VISTREL_QEMU)" -L "$(cached VISTREL_SYSROOT)")
        ;;
    *)
        echo "unknown architecture $arch" >&2
        exit 2
        ;;
esac

work=$PWD/build/sdk-$arch
rm -rf "$work"
mkdir -p "$work/src"
fail() {
    echo "sdk $arch: $*" >&2
    exit 1
}

echo "== sdk $arch: install the platform from $tree"
cmake --install "$tree" --component sdk --prefix "$work/prefix" >/dev/null
# Only what the plug-in's build reads, so nothing else can be used unseen.
cp -r CMakeLists.txt cmake src generated packaging "$work/src/"

echo "== sdk $arch: the plug-in alone against $work/prefix"
cmake -G Ninja -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DVISTREL_PLUGIN_ONLY=ON -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}" >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
DESTDIR="$work/staged" cmake --install "$work/build" --component plugin --prefix /usr >/dev/null
plugin=$(find "$work/staged" -name libdata-external.so)
[ -n "$plugin" ] || fail "nothing installed"
echo "installed: ${plugin#"$work/staged"}"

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

echo "== sdk $arch: package"
(cd "$work/build" && cpack >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
deb=$work/build/packages/data-external_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
echo "$(basename "$deb"):"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
echo "$files" | sed 's/^/  /'
dpkg-deb -f "$deb" | sed 's/^/  /'
multiarch=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
expected=$(printf '%s\n' "./usr/lib/$multiarch/vistrel/plugins/libdata-external.so" \
    ./usr/share/doc/data-external/copyright | sort)
[ "$files" = "$expected" ] || fail "the package holds other files than the plug-in and its licence"
[ "$(dpkg-deb -f "$deb" Package)" = data-external ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "package architecture"
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "package dependencies"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "package description"
echo "sdk $arch: passed"
