#!/usr/bin/env bash
# Makes build/sysroot/<arch>: the target's libraries and headers from Debian's packages for
# that architecture, at the versions in scripts/sysroot-<arch>.list, fetched with
# apt-get download into a private apt state and unpacked with dpkg-deb -x. Nothing is
# installed on the machine, whose own packages stay as they are. Runs again only when the
# list changes; package files downloaded before are kept in build/sysroot/apt-<arch>/debs.
#
#   scripts/sysroot.sh arm64             the sysroot of the list
#   scripts/sysroot.sh arm64 --refresh   rewrites the list with the versions the mirror has
#                                        now (review and commit it), then makes the sysroot
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
refresh=${2:-}
case "$arch" in
    arm64) ;;
    *)
        echo "usage: $0 arm64 [--refresh]" >&2
        exit 2
        ;;
esac
if [ -n "$refresh" ] && [ "$refresh" != --refresh ]; then
    echo "usage: $0 arm64 [--refresh]" >&2
    exit 2
fi

# What the build links and the tests run against; --refresh adds their dependencies.
roots=(
    libc6-dev libstdc++-12-dev libsystemd-dev nlohmann-json3-dev
    libboost-dev libboost-thread-dev libboost-system-dev libboost-exception-dev
    libgtest-dev libgmock-dev
)

list=scripts/sysroot-$arch.list
top=$PWD/build/sysroot
root=$top/$arch
apt_dir=$top/apt-$arch
stamp=$root/.packages
if [ -z "$refresh" ] && [ -f "$stamp" ] && cmp -s "$stamp" "$list"; then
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

updated=false
update() {
    $updated && return 0
    echo "== sysroot for $arch: package lists"
    apt-get update -q >"$apt_dir/update.log" 2>&1 || {
        cat "$apt_dir/update.log" >&2
        exit 1
    }
    updated=true
}

if [ -n "$refresh" ]; then
    update
    mapfile -t names < <(apt-cache depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "${roots[@]}" |
        grep -v '^[ <]' | sort -u)
    {
        sed -n '/^#/p' "$list"
        for name in "${names[@]}"; do
            echo "$name=$(apt-cache policy "$name" | sed -n 's/^ *Candidate: //p')"
        done
    } >"$list.new"
    mv "$list.new" "$list"
    echo "== sysroot for $arch: $list rewritten (${#names[@]} packages)"
fi

mapfile -t pinned < <(grep -v -e '^#' -e '^$' "$list")
# A package file's name has the version with its epoch colon written %3a.
deb_of() {  # name=version
    local name=${1%%=*} version=${1#*=}
    local found
    for found in "$apt_dir/debs/${name}_${version//:/%3a}_"{"$arch",all}.deb; do
        if [ -f "$found" ]; then
            echo "$found"
            return 0
        fi
    done
    return 1
}
missing=()
for p in "${pinned[@]}"; do
    deb_of "$p" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    update
    gone=()
    for p in "${missing[@]}"; do
        apt-cache madison "${p%%=*}" | awk -v v="${p#*=}" '$3 == v { found = 1 } END { exit !found }' ||
            gone+=("$p")
    done
    if [ ${#gone[@]} -gt 0 ]; then
        echo "sysroot for $arch: the mirror no longer has these versions of $list:" >&2
        printf '  %s\n' "${gone[@]}" >&2
        echo "Run \`$0 $arch --refresh\` to take the mirror's versions, then review and commit $list." >&2
        exit 1
    fi
    echo "== sysroot for $arch: downloading ${#missing[@]} of ${#pinned[@]} packages"
    (cd "$apt_dir/debs" && apt-get download -q "${missing[@]}" >/dev/null)
fi

rm -rf "$root"
mkdir -p "$root"
for p in "${pinned[@]}"; do
    deb=$(deb_of "$p") || {
        echo "no package file for $p" >&2
        exit 1
    }
    dpkg-deb -x "$deb" "$root"
done

# Links that point at the machine's own root (libm.so -> /lib/...) are made to stay inside.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
done

cp "$list" "$stamp"
echo "== sysroot for $arch: $root (${#pinned[@]} packages of $list)"
