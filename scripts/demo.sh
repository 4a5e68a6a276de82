#!/usr/bin/env bash
# Builds the product (programs, effect library, plug-ins and pages; the tests and benchmarks are
# scripts/test.sh's), then runs the whole product on one machine on its embedded default: the
# audio engine stand-in with KavoAPO on the simulated "Taluma M1" (demo fixture, generated
# voice), KavoAgent with its plug-ins (its endpoint activator opens the microphone's stream on
# the engine; it writes the effect's parameter and route files), and KavoStudio's window when a
# display is present, else the UI's address to open in a browser. Ctrl-C ends everything it
# started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" --target kavo_product
program="$build/program"
export KAVO_DEVICE_FIXTURE="${KAVO_DEVICE_FIXTURE:-$program/devices/taluma-m1-demo.json}"
display="${DISPLAY:-}${WAYLAND_DISPLAY:-}"
# Without a desktop session the tray and windows go to the offscreen platform.
if [ -z "$display" ]; then export QT_QPA_PLATFORM=offscreen; fi

# Every program started from here, and whatever they start in turn (KavoStudio started by the
# agent, an agent started by KavoStudio), inherits this mark; the end looks for it.
export KAVO_DEMO_RUN="$$.$(date +%s%N)"
ours() {
    local proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        case "$exe" in "$program"/KavoAgent | "$program"/KavoStudio | "$program"/KavoAudioEngine) ;; *) continue ;; esac
        tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "KAVO_DEMO_RUN=$KAVO_DEMO_RUN" && echo "${proc#/proc/}"
    done
    return 0
}
finish() {
    trap - EXIT INT TERM
    # The agent's Quit closes KavoStudio's window, the engine withdraws its virtual microphone;
    # whatever has not ended after five seconds is killed.
    local pids
    pids=$(ours)
    [ -z "$pids" ] || kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
        [ -n "$(ours)" ] || break
        sleep 0.1
    done
    pids=$(ours)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    wait 2>/dev/null || true
    # A try-out leaves no login entry behind, even when the Shell page's switch turned one on.
    local entry="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/KavoStudio.desktop"
    if [ -f "$entry" ] && grep -qF "Exec=\"$program/KavoAgent\"" "$entry"; then
        rm -f "$entry"
        echo "removed the autostart entry of this program folder ($entry)"
    fi
    echo "demo ended; nothing it started is running"
}
trap finish EXIT
trap 'exit 130' INT TERM

run="$build/demo"
mkdir -p "$run"
rm -f "$run/agent.out"

# The engine plays the system's audio service: it serves capture clients and runs the effect
# on the microphone while one holds a stream. The agent's activator is that client; it retries,
# so the engine may also come up after the agent.
# The monitor keeps the latest two minutes (about 46 MB at 48 kHz stereo), the two before them in
# demo-processed.previous.wav.
"$program/KavoAudioEngine" --monitor "$build/demo-processed.wav" --monitor-max-s 120 &
echo "audio engine stand-in: pid $!, processed capture -> $build/demo-processed.wav (the latest 2 minutes)"
# The agent's log echo goes to standard error (the terminal); its standard output carries the
# UI's address.
"$program/KavoAgent" --console >"$run/agent.out" &
agent=$!
url=
for _ in $(seq 300); do
    url=$(sed -n 's/^KavoAgent UI: //p' "$run/agent.out" 2>/dev/null | head -n 1)
    [ -n "$url" ] && break
    kill -0 "$agent" 2>/dev/null || { echo "KavoAgent ended before it served the UI (another KavoAgent of this user running?)" >&2; exit 1; }
    sleep 0.1
done
[ -n "$url" ] || { echo "KavoAgent did not serve the UI within 30 s" >&2; exit 1; }
echo "KavoAgent: pid $agent, UI: $url"
if [ -n "$display" ]; then
    # The window finds the agent through its endpoint file, which is there now.
    "$program/KavoStudio" &
    echo "KavoStudio: pid $!"
else
    echo "No display here: open the UI address above in a web browser on this machine (it carries this"
    echo "run's token) to reach the picker with the simulated Taluma M1 and its device page."
fi
if command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
    echo "Sound server found: recording programs can choose the input named after the device (the device"
    echo "page names it), for example, in the stream's own format:"
    echo "parec -d kavo.mic.3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60 --format=float32le --rate=48000 --channels=2 --file-format=wav voice.wav"
fi
echo "Ctrl-C ends everything."
wait "$agent"
