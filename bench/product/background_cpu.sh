#!/usr/bin/env bash
# What the product spends beside the voice chain. Starts the audio engine stand-in and KavoAgent
# as scripts/demo.sh does (the simulated Taluma M1 and its generated voice, the processed capture
# written to a file, no page open), in folder roots and a runtime folder of its own and without a
# sound server, waits until the stream runs, and reads the per-thread CPU times
# (/proc/<pid>/task/*/stat) over one window. It prints the CPU of the engine's stream thread (its
# busiest thread: the one that runs the chain), of the engine's other threads and of the agent
# (all its threads), each of the last two also as a share of the stream thread's, and then each of
# the engine's other threads.
#
#   bench/product/background_cpu.sh [seconds]      (default 30; the build must exist)
#
# Run by hand, never by CTest. On a loaded machine compare the shares within one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KAVO_BUILD_DIR:-$root/build}
program="$build/program"
window=${1:-30}
warmup=${KAVO_BENCH_WARMUP_S:-5}
for exe in KavoAudioEngine KavoAgent; do
    [ -x "$program/$exe" ] || { echo "no $program/$exe: build first (scripts/build.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-bgcpu-XXXXXX")
mkdir -p "$work/local" "$work/roaming" "$work/programdata" "$work/config" "$work/data" "$work/state" "$work/run"
chmod 700 "$work/run"
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" ProgramData="$work/programdata" \
    PROGRAMDATA="$work/programdata" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" PULSE_SERVER="unix:$work/run/no-sound-server"
export KAVO_DEVICE_FIXTURE="${KAVO_DEVICE_FIXTURE:-$program/devices/taluma-m1-demo.json}"
export QT_QPA_PLATFORM=offscreen

pids=()
finish() {
    trap - EXIT INT TERM
    [ ${#pids[@]} -eq 0 ] || kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
        alive=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && break
        sleep 0.1
    done
    [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

"$program/KavoAudioEngine" --monitor "$work/processed.wav" >"$work/engine.out" 2>&1 &
engine=$!
pids+=("$engine")
"$program/KavoAgent" --console >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")

# The stream runs once the agent's activator has opened it: the processed capture grows.
size() { stat -c %s "$work/processed.wav" 2>/dev/null || echo 0; }
for _ in $(seq 300); do
    [ "$(size)" -gt 100000 ] && break
    kill -0 "$engine" 2>/dev/null || { echo "the engine ended:" >&2; cat "$work/engine.out" >&2; exit 1; }
    kill -0 "$agent" 2>/dev/null || { echo "the agent ended:" >&2; cat "$work/agent.err" >&2; exit 1; }
    sleep 0.1
done
[ "$(size)" -gt 100000 ] || { echo "no stream within 30 s" >&2; exit 1; }
sleep "$warmup"

# "<tid> <utime+stime in ticks> <name>" for every thread of a process; the name in field 2 may
# hold blanks and parentheses, so the fields are counted after its last ")".
threads() {
    local pid=$1 stat line tid name
    for stat in /proc/"$pid"/task/*/stat; do
        line=$(cat "$stat" 2>/dev/null) || continue
        tid=${stat#/proc/"$pid"/task/}
        tid=${tid%/stat}
        name=${line#*(}
        name=${name%)*}
        # After the name: the state (field 3) first, utime and stime (fields 14 and 15) 12th and 13th.
        set -- ${line##*) }
        echo "$tid $((${12} + ${13})) ${name// /_}"
    done
}

engineBefore=$(threads "$engine")
agentBefore=$(threads "$agent")
startNs=$(date +%s%N)
sleep "$window"
engineAfter=$(threads "$engine")
agentAfter=$(threads "$agent")
endNs=$(date +%s%N)

ticks=$(getconf CLK_TCK)
awk -v ticks="$ticks" -v ns=$((endNs - startNs)) \
    -v engineBefore="$engineBefore" -v engineAfter="$engineAfter" \
    -v agentBefore="$agentBefore" -v agentAfter="$agentAfter" '
function load(text, table,   n, lines, i, f) {
    n = split(text, lines, "\n")
    for (i = 1; i <= n; ++i) if (split(lines[i], f, " ") == 3) { table[f[1]] = f[2]; names[f[1]] = f[3] }
}
BEGIN {
    load(engineBefore, eb); load(engineAfter, ea); load(agentBefore, ab); load(agentAfter, aa)
    stream = ""; streamTicks = -1; engineTicks = 0
    for (tid in ea) {
        d = ea[tid] - (tid in eb ? eb[tid] : 0)
        engineTicks += d
        if (d > streamTicks) { streamTicks = d; stream = tid }
    }
    agentTicks = 0
    for (tid in aa) agentTicks += aa[tid] - (tid in ab ? ab[tid] : 0)
    otherTicks = engineTicks - streamTicks
    seconds = ns / 1e9
    printf "window %.1f s, clock ticks of %.0f ms\n", seconds, 1000 / ticks
    printf "stream thread (tid %s)      %6.2f %% of a core\n", stream, 100 * streamTicks / ticks / seconds
    printf "engine, other threads       %6.2f %% of a core  %6.1f %% of the stream thread\n",
           100 * otherTicks / ticks / seconds, (streamTicks > 0 ? 100 * otherTicks / streamTicks : 0)
    printf "agent, all threads          %6.2f %% of a core  %6.1f %% of the stream thread\n",
           100 * agentTicks / ticks / seconds, (streamTicks > 0 ? 100 * agentTicks / streamTicks : 0)
    for (tid in ea) {
        d = ea[tid] - (tid in eb ? eb[tid] : 0)
        if (tid != stream && d > 0)
            printf "  engine thread %-8s %-16s %6.1f %% of the stream thread\n", tid, names[tid],
                   (streamTicks > 0 ? 100 * d / streamTicks : 0)
    }
}'
