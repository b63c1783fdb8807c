#!/usr/bin/env bash
# Soak: runs a pipeline file unpaced for many frames with random faults at every boundary
# its sections simulate, samples the runner's memory and descriptors, and fails when they
# grow, when the run crashes or when it is refused.
#
#   bash scripts/soak.sh [PIPELINE.json [FRAMES]]     (default examples/demo.json, 500000)
#
# Environment: SOAK_SEED (random seed, default 1), SOAK_BUILD (build folder with the
# runner, default build/release; built there when missing), SOAK_KEEP=1 keeps the
# generated pipeline file and the runner's standard error, SOAK_RUN_ONLY=1 only asks for
# the run: one too short to judge growth then passes.
#
# Exit status: 0 passed, 1 failed, 2 bad arguments, 3 too short to judge growth (fewer
# than four samples: give more frames, or SOAK_RUN_ONLY=1).
#
# The faults, drawn over the whole run, per section present in the file:
#   datacache    EAGAIN and EIO on each request kind; the kinds a block makes only while
#                it is built (open, register, get_details, create) are also tried in short
#                runs of their own, armed before the blocks; the file's frame-bound
#                records are written again at random frames
#   positioning  value changes, error replies and back, service restarts, forged changes
#   optics       service restarts, opticsd peers hanging up, day/night and property
#                signals, forged and malformed signals, light measures (a number, or text
#                that is none), error replies to one member from a frame on, cleared later
#   api_client   calls refused (unknown object, unknown method, a value of the wrong type),
#                slow clients, clients that hang up with their calls out, bursts of 2,000
#                calls, each drawn from the file's own requests
# A section without an injector here runs as the file has it (named on standard error).
# At the end a table gives every fault kind injected and how many times.
set -euo pipefail
cd "$(dirname "$0")/.."

pipeline=${1:-examples/demo.json}
frames=${2:-500000}
seed=${SOAK_SEED:-1}
build=${SOAK_BUILD:-build/release}
runner=$build/tools/vistrel-run/vistrel-run
run_only=${SOAK_RUN_ONLY:-0}

if [ ! -f "$pipeline" ]; then
    echo "soak: no pipeline file \"$pipeline\"" >&2
    exit 2
fi
# As the runner's --frames takes them.
if [[ ! $frames =~ ^[0-9]{1,10}$ ]] || [ "$frames" -lt 1 ] || [ "$frames" -gt 1000000000 ]; then
    echo "soak: the frame count must be a whole number from 1 to 1000000000, not \"$frames\"" >&2
    exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset release -B "$build" >/dev/null
fi
cmake --build "$build" --target vistrel-run >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-soak-XXXXXX")
runner_pid=
cleanup() {
    if [ -n "$runner_pid" ]; then
        kill "$runner_pid" 2>/dev/null || true
    fi
    if [ "${SOAK_KEEP:-0}" = 1 ]; then
        echo "soak: kept $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# The pipeline with its faults, and the short construction-fault runs.
python3 - "$pipeline" "$frames" "$seed" "$work" <<'EOF'
import collections, json, os, random, sys

source, frames, seed, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(seed)
try:
    with open(source) as f:
        base = json.load(f)
except (OSError, ValueError) as e:
    print(f"soak: cannot read {source}: {e}", file=sys.stderr)
    sys.exit(2)
# Plug-in paths are relative to the file, which is written elsewhere.
if "plugins" in base:
    base["plugins"] = [os.path.abspath(os.path.join(os.path.dirname(source), p)) if "/" in p
                       else p for p in base["plugins"]]

# Events of each kind over the run: a few in a short run, some hundreds in a long one.
per_kind = max(4, min(500, frames // 20000))
# What was injected, by section and kind, for the table at the end.
injected = collections.Counter()

def frames_at_random(count, first=1):
    return sorted(rng.randrange(first, max(first + 1, frames)) for _ in range(count))

run_time_requests = ["write", "read", "read_chunk"]
build_time_requests = ["open", "register", "get_details", "create"]

def datacache(section, _file):
    faults = section.setdefault("faults", [])
    for request in run_time_requests + build_time_requests:
        for error in ["EAGAIN", "EIO"]:
            for frame in frames_at_random(per_kind):
                faults.append({"frame": frame, "request": request, "errno": error,
                               "count": rng.randint(1, 3)})
                injected["datacache", f"{request} fails with {error}"] += 1
    records = section.get("records", [])
    later = [r for r in records if "frame" in r and "time" not in r]
    for r in later:
        for frame in frames_at_random(per_kind):
            again = dict(r)
            again["frame"] = frame
            records.append(again)
            injected["datacache", "record written again"] += 1

def positioning(section, _file):
    channels = section.get("channels", [0])
    changes = section.setdefault("changes", [])
    forged = any(c.get("forged") for c in changes)
    for frame in frames_at_random(per_kind):
        changes.append({"frame": frame, "channel": rng.choice(channels),
                        "value": rng.choice([0, 90, 180, 270])})
        injected["positioning", "value change"] += 1
        if forged:
            changes.append({"frame": frame, "channel": rng.choice(channels), "value": 45,
                            "forged": True})
            injected["positioning", "forged change"] += 1
    events = section.setdefault("events", [])
    for frame in frames_at_random(per_kind):
        events.append({"frame": frame,
                       "reply": {"error": "org.freedesktop.DBus.Error.Failed",
                                 "message": "soak"}})
        events.append({"frame": frame + 1, "reply": "value"})
        injected["positioning", "error replies for a frame"] += 1
    for frame in frames_at_random(per_kind):
        events.append({"frame": frame, "restart": True})
        injected["positioning", "service restart"] += 1

def optics(section, _file):
    if section.get("service") is False:
        return
    events = section.setdefault("events", [])
    kinds = [
        ("service restart", lambda: {"restart": True}),
        ("opticsd peers hang up", lambda: {"hang_up": True}),
        ("day/night signal", lambda: {"day_night_changed": rng.choice(["day", "night"])}),
        ("forged day/night signal", lambda: {"day_night_changed": "night", "forged": True}),
        ("malformed signal",
         lambda: {"malformed": rng.choice(["day_night_one_string", "properties_interface_only",
                                           "properties_empty"])}),
        ("light measure", lambda: {"light_measure": rng.uniform(0.0, 100.0)}),
        ("light measure that is no number", lambda: {"light_measure": "not a number"}),
        ("properties signal", lambda: {"properties_changed": {
            "interface": "com.velk.Optics2", "changed": [["ResetStatus", "ready"]]}}),
    ]
    for name, kind in kinds:
        for frame in frames_at_random(per_kind):
            event = kind()
            event["frame"] = frame
            events.append(event)
            injected["optics", name] += 1
    # Error replies to one member for a stretch of frames; the file's own faults come back
    # when the stretch ends.
    members = ["com.velk.Optics2.CurrentLensId", "com.velk.Optics2.OpticsName",
               "com.velk.Optics2.ResetStatus", "com.velk.Focus1.MinDioptre",
               "com.velk.Focus1.MaxDioptre", "com.velk.Focus1.GetDioptreHandle",
               "com.velk.Iris1.GetFNumberHandle", "com.velk.Zoom1.GetMagnification",
               "com.velk.DayNight1.GetDayNight", "com.velk.LightSensor1.GetLightMeasure"]
    for frame in frames_at_random(per_kind):
        member = rng.choice(members)
        events.append({"frame": frame, "fault": {"member": member,
                                                 "error": "org.freedesktop.DBus.Error.Failed",
                                                 "message": "soak"}})
        events.append({"frame": frame + rng.randint(1, 50), "clear_faults": True})
        for fault in base.get("optics", {}).get("faults", []):
            events.append({"frame": frame + 51, "fault": fault})
        injected["optics", "error replies to " + member.split(".", 2)[2]] += 1

def api_client(section, _file):
    asked = [r for r in section.get("requests", []) if isinstance(r, dict)]
    if not asked:
        print("soak: \"api_client\" has no requests to draw faults from", file=sys.stderr)
        return
    requests = section["requests"]
    def like_one(frame):
        r = {k: v for k, v in rng.choice(asked).items()
             if k in ("object", "call", "get", "set", "get_all", "value")}
        r["frame"] = frame
        return r
    for frame in frames_at_random(per_kind):
        r = like_one(frame)
        kind = rng.choice(["unknown object", "unknown method", "value of the wrong type"])
        if kind == "unknown object":
            r["object"] = "soak_nothing_here"
        elif kind == "unknown method":
            for key in ("get", "set", "get_all", "value"):
                r.pop(key, None)
            r["call"] = "com.velk.Soak.NoSuchMethod"
        else:
            # The settings are booleans and numbers: text is never one of them.
            target = r.pop("get", None) or r.pop("set", None) or "com.velk.Soak.NoSuchProperty"
            for key in ("call", "get_all"):
                r.pop(key, None)
            r["set"] = target
            r["value"] = "soak"
        requests.append(r)
        injected["api_client", "call refused: " + kind] += 1
    for frame in frames_at_random(per_kind):
        r = like_one(frame)
        r["slow_ms"] = rng.randint(5, 100)
        requests.append(r)
        injected["api_client", "slow client"] += 1
    for frame in frames_at_random(per_kind):
        r = like_one(frame)
        r["hang_up"] = True
        requests.append(r)
        injected["api_client", "client hangs up mid-call"] += 1
    for frame in frames_at_random(max(1, per_kind // 100)):
        r = like_one(frame)
        r["repeat"] = 2000
        requests.append(r)
        injected["api_client", "burst of 2,000 calls"] += 1

injectors = {"datacache": datacache, "positioning": positioning, "optics": optics,
             "api_client": api_client}
runner_keys = {"plugins", "bus", "log_level", "duration_ms", "blocks", "connections",
               "record", "record_debug", "description"}

soak = json.loads(json.dumps(base))
for key, value in soak.items():
    if key in runner_keys:
        continue
    if key in injectors:
        injectors[key](value, soak)
    else:
        print(f"soak: no fault injector for section \"{key}\"; it runs as written",
              file=sys.stderr)
for block in soak["blocks"]:
    if block.get("type") == "FrameSource":
        block.setdefault("config", {})["rate"] = 0
with open(os.path.join(work, "soak.json"), "w") as f:
    json.dump(soak, f)
with open(os.path.join(work, "injected.tsv"), "w") as f:
    for (section, kind), count in sorted(injected.items()):
        f.write(f"{section}\t{kind}\t{count}\n")

# One short run per construction fault, armed before the blocks are built.
if "datacache" in base:
    k = 0
    for request in build_time_requests:
        for error in ["EAGAIN", "EIO"]:
            short = json.loads(json.dumps(base))
            short["datacache"].setdefault("faults", []).append(
                {"request": request, "errno": error})
            with open(os.path.join(work, f"build-{k}.json"), "w") as f:
                json.dump(short, f)
            k += 1
EOF

fail() {
    echo "soak: FAILED: $*" >&2
    if [ -s "$work/stderr" ]; then
        echo "soak: the runner's standard error ends with:" >&2
        tail -5 "$work/stderr" >&2
    fi
    exit 1
}

sanitizer_report() {
    grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" "$1"
}

# Construction faults: the run is refused with one line, or the block runs inert; never a
# crash.
for short in "$work"/build-*.json; do
    [ -e "$short" ] || continue
    status=0
    "$runner" --frames 20 --log-level 0 "$short" >/dev/null 2>"$work/stderr" || status=$?
    if [ "$status" -gt 2 ] || sanitizer_report "$work/stderr"; then
        fail "$(basename "$short") ended with status $status"
    fi
    if [ "$status" = 2 ] && [ "$(wc -l <"$work/stderr")" != 1 ]; then
        fail "$(basename "$short") was refused without one clear line"
    fi
done

# For a sanitizer build: a small quarantine, so that freed memory does not read as growth,
# and leaks reported at exit (a report fails the soak).
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=8:detect_leaks=1}"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }
fds() { { ls "/proc/$1/fd" 2>/dev/null || true; } | wc -l; }

started=$(date +%s.%N)
"$runner" --frames "$frames" --log-level 1 "$work/soak.json" >/dev/null 2>"$work/stderr" &
runner_pid=$!

# Samples every 0.2 s. Growth is judged from a quarter of the way through (set-up and
# the first sockets are long done by then) to the last sample, just before the runner ends.
rss_samples=() fd_samples=()
while kill -0 "$runner_pid" 2>/dev/null; do
    rss=$(rss_kb "$runner_pid")
    fd=$(fds "$runner_pid")
    if [ -n "$rss" ] && [ "$fd" -gt 0 ]; then
        rss_samples+=("$rss")
        fd_samples+=("$fd")
    fi
    sleep 0.2
done
status=0
wait "$runner_pid" || status=$?
runner_pid=
seconds=$(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN {printf "%.1f", n - s}')

# Faults make blocks throw from process() (status 1); anything else is a failure.
if [ "$status" != 0 ] && [ "$status" != 1 ]; then
    fail "the run ended with status $status"
fi
if sanitizer_report "$work/stderr"; then
    fail "sanitizer report"
fi
samples=${#rss_samples[@]}
if [ "$samples" -lt 4 ]; then
    echo "soak: $frames frames in ${seconds}s, too short to judge growth ($samples samples)" >&2
    if [ "$run_only" = 1 ]; then
        exit 0
    fi
    echo "soak: NOT JUDGED: give more frames, or SOAK_RUN_ONLY=1 to only run" >&2
    exit 3
fi
quarter=$((samples / 4))
rss_first=${rss_samples[0]} fds_first=${fd_samples[0]}
rss_start=${rss_samples[$quarter]} fds_start=${fd_samples[$quarter]}
rss_end=${rss_samples[$((samples - 1))]} fds_end=${fd_samples[$((samples - 1))]}
rss_max=0
for rss in "${rss_samples[@]:$quarter}"; do
    if [ "$rss" -gt "$rss_max" ]; then rss_max=$rss; fi
done
# Sockets come and go with the faults (a client connecting anew, a peer handed out again):
# the end is held to the most seen up to the quarter, not to the one sample there.
fds_held=0
for fd in "${fd_samples[@]:1:$quarter}"; do
    if [ "$fd" -gt "$fds_held" ]; then fds_held=$fd; fi
done
echo "soak: $frames frames in ${seconds}s, status $status, $(grep -c . "$work/stderr" || true)" \
    "log lines; memory ${rss_first} kB at the first sample, ${rss_start} kB a quarter in," \
    "${rss_end} kB at the end (max ${rss_max} since the quarter); descriptors ${fds_first}," \
    "${fds_start}, ${fds_end} (at most ${fds_held} up to the quarter); $samples samples"

# What the run survived, by section and kind.
if [ -s "$work/injected.tsv" ]; then
    echo "soak: faults injected"
    awk -F'\t' '{printf "  %-12s %-48s %8d\n", $1, $2, $3; total += $3}
        END {printf "  %-12s %-48s %8d\n", "all", "", total}' "$work/injected.tsv"
fi

# Flat: no descriptor more than up to the quarter, memory within 10 % and 4 MiB of the start.
if [ "$fds_end" -gt "$fds_held" ]; then
    fail "descriptors grew from at most $fds_held to $fds_end"
fi
if [ "$rss_end" -gt $((rss_start + rss_start / 10 + 4096)) ]; then
    fail "memory grew from ${rss_start} kB to ${rss_end} kB"
fi
echo "soak: passed"
