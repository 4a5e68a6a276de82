#!/usr/bin/env bash
# Builds everything, then runs the system on its embedded default: the audio engine stand-in
# runs the effect on the simulated "Taluma M1" (demo fixture, generated voice) and KavoAgent
# serves the user interface on loopback; with a display, KavoStudio shows it in its window.
# Ctrl-C ends them all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
program="$build/program"
export KAVO_DEVICE_FIXTURE="${KAVO_DEVICE_FIXTURE:-$program/devices/taluma-m1-demo.json}"
# Without a desktop session the tray and windows go to the offscreen platform.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi

# The agent writes the effect's parameter file on its first scan; the effect looks for the file
# when its stream starts, so the engine stand-in starts once the file is there.
params="${ProgramData:-${PROGRAMDATA:-${XDG_STATE_HOME:-$HOME/.local/state}}}/Kavo/TalumaM1/apo_params.json"
"$program/KavoAgent" --console &
agent=$!
engine=
trap 'kill $engine "$agent" 2>/dev/null; wait $engine "$agent" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$params" ] && break; sleep 0.1; done

endpoint="{0.0.1.00000000}.{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}"
"$program/KavoAudioEngine" --capture "$endpoint" --monitor "$build/demo-processed.wav" &
engine=$!
echo "audio engine stand-in: pid $engine, processed capture -> $build/demo-processed.wav"
# The window finds the agent through its endpoint file; the agent's Quit closes it.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then "$program/KavoStudio" & fi
wait "$agent"
