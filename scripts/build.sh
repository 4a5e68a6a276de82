#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into ./build (or $KAVO_BUILD_DIR);
# arguments go to the build step, for example `--target kavo_product` for the product alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "${KAVO_JOBS:-$(nproc)}" "$@"
