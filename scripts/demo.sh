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

# Until the agent writes the effect's parameter file itself, the demo seeds the shared copy with
# the Taluma M1's default profile (kept when it exists).
params_dir="${ProgramData:-${PROGRAMDATA:-${XDG_STATE_HOME:-$HOME/.local/state}}}/Kavo/TalumaM1"
mkdir -p "$params_dir"
[ -f "$params_dir/apo_params.json" ] || cp "$root/scripts/demo-apo-params.json" "$params_dir/apo_params.json"

endpoint="{0.0.1.00000000}.{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}"
"$program/KavoAudioEngine" --capture "$endpoint" --monitor "$build/demo-processed.wav" &
engine=$!
trap 'kill "$engine" 2>/dev/null; wait "$engine" 2>/dev/null || true' EXIT
echo "audio engine stand-in: pid $engine, processed capture -> $build/demo-processed.wav"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$program/KavoAgent" --console &
  agent=$!
  trap 'kill "$agent" "$engine" 2>/dev/null; wait "$agent" "$engine" 2>/dev/null || true' EXIT
  # The window finds the agent through its endpoint file; the agent's Quit closes it.
  "$program/KavoStudio" &
  wait "$agent"
else
  "$program/KavoAgent" --console
fi
