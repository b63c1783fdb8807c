#!/usr/bin/env bash
# Makes docs/report.png: the page `vistrel-run --report` writes for the demo (run with
# --stats and --trace, so that it has the times and the run durations too), as headless
# Chromium draws it, with the optics connection selected.
set -euo pipefail
cd "$(dirname "$0")/.."

chromium=${VISTREL_CHROMIUM:-$(command -v chromium || true)}
if [ -z "$chromium" ]; then
    echo "report-picture: no chromium (scripts/setup.sh installs it; VISTREL_CHROMIUM names another)" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-report-picture-XXXXXX")
trap 'rm -rf "$work"' EXIT
bash scripts/demo.sh --report "$work/demo.html" --stats --trace "$work/trace.json" \
    --log-level 4 >/dev/null 2>"$work/demo.err" || {
    cat "$work/demo.err" >&2
    exit 1
}
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync "--user-data-dir=$work/profile"
    --window-size=1400,1500 --hide-scrollbars "--screenshot=$PWD/docs/report.png")
# Its sandbox refuses to start as root.
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
"$chromium" "${flags[@]}" "file://$work/demo.html#select=optics" >"$work/chromium.log" 2>&1 || {
    cat "$work/chromium.log" >&2
    exit 1
}
echo "wrote docs/report.png"
