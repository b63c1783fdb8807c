#!/usr/bin/env bash
# Makes build/sysroot/<arch>: the target's libraries and headers from Debian's packages for
# that architecture, fetched with apt-get download into a private apt state and unpacked
# with dpkg-deb -x. Nothing is installed on the machine, whose own packages stay as they
# are. Runs again only when the package list changes.
#
#   scripts/sysroot.sh arm64
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
    arm64) ;;
    *)
        echo "usage: $0 arm64" >&2
        exit 2
        ;;
esac

# What the build links and the tests run against; their dependencies are added.
packages=(
    libc6-dev libstdc++-12-dev libsystemd-dev nlohmann-json3-dev
    libboost-dev libboost-thread-dev libboost-system-dev libboost-exception-dev
    libgtest-dev libgmock-dev
)

top=$PWD/build/sysroot
root=$top/$arch
apt_dir=$top/apt-$arch
stamp=$root/.packages
wanted="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi

mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
: >"$apt_dir/state/status"
cat >"$apt_dir/apt.conf" <<CONF
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/state/status";
Dir::Cache "$apt_dir/cache";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Sandbox::User "root";
CONF
export APT_CONFIG=$apt_dir/apt.conf

echo "== sysroot for $arch: package lists"
apt-get update -q >"$apt_dir/update.log" 2>&1 || {
    cat "$apt_dir/update.log" >&2
    exit 1
}
mapfile -t all < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${packages[@]}" | grep -v '^[ <]' | sort -u)

echo "== sysroot for $arch: ${#all[@]} packages"
(cd "$apt_dir/debs" && apt-get download -q "${all[@]}" >/dev/null)

rm -rf "$root"
mkdir -p "$root"
shopt -s nullglob
for p in "${all[@]}"; do
    debs=("$apt_dir/debs/${p}_"*"_${arch}.deb" "$apt_dir/debs/${p}_"*"_all.deb")
    if [ ${#debs[@]} -eq 0 ]; then
        echo "no package file for $p" >&2
        exit 1
    fi
    dpkg-deb -x "${debs[0]}" "$root"
done

# Links that point at the machine's own root (libm.so -> /lib/...) are made to stay inside.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
done

echo "$wanted" >"$stamp"
echo "== sysroot for $arch: $root"
