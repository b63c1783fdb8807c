#!/usr/bin/env bash
# Random-time signal trials on the demo: each run starts on a store folder of its own that
# holds a user's entry, gets a random stop signal (TERM, INT, HUP, QUIT, KILL or PIPE) at a
# random time within its first MAX_DELAY_MS (default 400), and afterwards the entry must be
# byte for byte what it was, alone in its folder. Prints the counts; status 1 if any differs.
#
#   bash scripts/signal_trials.sh RUNNER [TRIALS] [SEED]
set -uo pipefail
cd "$(dirname "$0")/.."
runner=${1:?usage: signal_trials.sh RUNNER [TRIALS] [SEED]}
trials=${2:-200}
RANDOM=${3:-1}
max_ms=${MAX_DELAY_MS:-400}
entry=$'ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.25\nend\n'
signals=(TERM INT HUP QUIT KILL PIPE)
same=0
changed=0
declare -A ended
for ((k = 0; k < trials; ++k)); do
    store=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-trial-XXXXXX")
    printf '%s' "$entry" >"$store/scene-intelligence-api"
    signal=${signals[RANDOM % ${#signals[@]}]}
    delay_ms=$((RANDOM % max_ms))
    VISTREL_PSTORE_DIR=$store "$runner" examples/demo.json >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%03d' "$delay_ms")"
    kill -s "$signal" "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null
    status=$?
    key="$signal:$status"
    ended[$key]=$((${ended[$key]:-0} + 1))
    if [ "$(ls -A "$store")" = scene-intelligence-api ] &&
        [ "$(cat "$store/scene-intelligence-api"; printf x)" = "${entry}x" ]; then
        same=$((same + 1))
    else
        changed=$((changed + 1))
    fi
    rm -rf "$store"
done
echo "trials $trials: entry byte-identical $same, lost or changed $changed"
for key in $(printf '%s\n' "${!ended[@]}" | sort); do
    printf '  %s (signal:status) %d\n' "$key" "${ended[$key]}"
done
[ "$changed" -eq 0 ]
