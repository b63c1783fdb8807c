#!/usr/bin/env bash
# Runs every fuzzer already built in BUILD_DIR for SECONDS each and exits non-zero on any
# finding. Builds nothing.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# A fuzzer is an executable BUILD_DIR/fuzz/<area>/<target>_fuzzer. It runs on a temporary
# copy of fuzz/<area>/corpus/<target>_fuzzer/ (the committed seeds stay as they are), with
# the libFuzzer flags in fuzz/<area>/<target>_fuzzer.options if that file exists. Crash
# inputs and logs are kept in BUILD_DIR/fuzz-findings/<target>_fuzzer/.
set -euo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

# The vptr check is built to go on after a report (short of descriptors it reports sound
# objects); here every report is a finding.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fuzzers=()
while IFS= read -r -d '' f; do
    fuzzers+=("$f")
done < <(find "$build/fuzz" -mindepth 2 -maxdepth 2 -type f -name '*_fuzzer' -perm -u+x \
             -print0 2>/dev/null | sort -z)
if [[ ${#fuzzers[@]} -eq 0 ]]; then
    echo "no fuzzers built under $build/fuzz" >&2
    exit 1
fi

failed=()
for fuzzer in "${fuzzers[@]}"; do
    name=$(basename "$fuzzer")
    area=$(basename "$(dirname "$fuzzer")")
    corpus="$work/$name"
    mkdir -p "$corpus"
    if [[ -d "$here/$area/corpus/$name" ]]; then
        cp -R "$here/$area/corpus/$name/." "$corpus/"
    fi
    options=()
    if [[ -f "$here/$area/$name.options" ]]; then
        read -r -a options < "$here/$area/$name.options"
    fi
    findings="$build/fuzz-findings/$name"
    rm -rf "$findings"
    mkdir -p "$findings"
    echo "== $name: ${seconds}s"
    if "$fuzzer" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" > "$findings/log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units)' "$findings/log" || true
        rm -rf "$findings"
    else
        echo "!! $name found a problem; input and log in $findings" >&2
        grep -E 'oracle mismatch|ERROR|SUMMARY|runtime error' "$findings/log" | head -10 >&2 || true
        failed+=("$name")
    fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
    echo "fuzzers with findings: ${failed[*]}" >&2
    exit 1
fi
echo "all ${#fuzzers[@]} fuzzers ran ${seconds}s each without findings"
