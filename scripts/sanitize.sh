#!/usr/bin/env bash
# Builds the effect library's tests with a sanitizer (ThreadSanitizer by default) into
# ./build-<name> and runs the real-time and threading test programs once, among them the ones
# that start the engine stand-in with the effect library (the engine's reports land beside the
# others). Not part of CI. CC=clang CXX=clang++ on the first run makes it a clang build.
#
#   scripts/sanitize.sh [thread|address] [PROGRAM...]
#
# Sanitizer builds take the portable DSP loops (dsp/core/CpuDispatch.h): the CPU-dispatch
# clones' resolvers run before the sanitizer runtime is set up. Exit status 1 when any
# program fails or the sanitizer reports anything; the reports are in build-<name>/sanitize/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitizer=${1:-thread}
shift || true
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(apo_chain_rt_tests dsp_chain_alloc_tests apo_chain_tests apo_voice_chain_tests
  apo_effect_tests apo_pipe_tests apo_capture_tests dsp_tests dsp_dynamics_tests dsp_effects_tests dsp_rnnoise_tests
  apo_pipe_engine_tests apo_host_tests)
case "$sanitizer" in
  thread) name=tsan ;;
  address) name=asan; sanitizer=address,undefined,float-cast-overflow ;;  # GCC leaves the last out of "undefined"
  *) echo "usage: $0 [thread|address] [PROGRAM...]" >&2; exit 2 ;;
esac
build=${KAVO_SANITIZE_BUILD_DIR:-$root/build-$name}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_SANITIZE="$sanitizer" \
  -DKAVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "${KAVO_JOBS:-$(nproc)}" --target "${programs[@]}"

reports="$build/sanitize"
mkdir -p "$reports"
rm -f "$reports"/*
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 log_path=$reports/report second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 log_path=$reports/report"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 log_path=$reports/report"
# The programs the tests start (the engine stand-in and its effect library).
export KAVO_PROGRAM_DIR="$build/program"
status=0
for p in "${programs[@]}"; do
  echo "== $p"
  if ! (cd "$build" && "$build/tests/$p" --gtest_brief=1 >"$reports/$p.out" 2>&1); then
    echo "$p failed: see $reports/$p.out"
    status=1
  fi
  tail -n 3 "$reports/$p.out"
done
if ls "$reports"/report.* >/dev/null 2>&1; then
  echo "sanitizer reports:"; ls "$reports"/report.*
  status=1
fi
exit $status
