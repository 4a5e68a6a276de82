#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and UBSan) into
# ./build-fuzz and runs each for a while on a corpus seeded from the test fixtures.
# Not part of CI.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target (default 60); TARGET like ui_frame
#
# Inputs that crash are kept as build-fuzz/fuzz/crashes/<target>-crash-*; the working corpus
# grows in build-fuzz/fuzz/corpus/<target>. Exit status 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ui_frame http_head settings_document device_fixture plugin_manifest pipe_line params_file)

bash "$root/scripts/setup.sh"
# clang and its libFuzzer runtime: only this script needs them.
fuzz_packages=(clang libclang-rt-14-dev)
need=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" --parallel "${KAVO_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# Seeds: the fixtures the tests already read, plus the frames and heads kept beside the targets.
seeds_for() {
  case "$1" in
    ui_frame) echo "$root/tests/fuzz/seeds/ui-frame" ;;
    http_head) echo "$root/tests/fuzz/seeds/http-head" ;;
    settings_document)
      find "$root/tests/cache/fixtures" "$root/tests/talumam1/fixtures" -name '*.json'
      echo "$root/src/plugins/audio/default-config.json" "$root/src/plugins/shell/shell-defaults.json" ;;
    device_fixture) echo "$root/tests/device/fixtures" "$root/src/device/fixtures" ;;
    plugin_manifest) find "$root/tests/plugins/fixtures" "$root/src/plugins" -name manifest.json ;;
    pipe_line) echo "$root/tests/fuzz/seeds/pipe-line" ;;
    params_file) echo "$root/tests/apo/fixtures/demo-apo-params.json" ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz/corpus/$t"
  crashes="$build/fuzz/crashes"
  mkdir -p "$corpus" "$crashes"
  for s in $(seeds_for "$t"); do
    if [ -d "$s" ]; then cp -n "$s"/* "$corpus"/ 2>/dev/null || true
    else cp -n "$s" "$corpus/$(echo "$s" | sed "s|^$root/||; s|/|_|g")"; fi
  done
  echo "== fuzz_$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" -max_len=65536 \
       -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$crashes/$t-" 2>"$build/fuzz/$t.log"; then
    echo "fuzz_$t found a fault: see $build/fuzz/$t.log and $crashes/$t-*"
    status=1
  fi
  tail -n 12 "$build/fuzz/$t.log" | grep -E "stat::|Done|SUMMARY|ERROR" || true
done
exit $status
