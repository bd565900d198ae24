#!/usr/bin/env bash
# Installs what is missing, builds both flavours and runs every test; then the
# host flavour's tests under the sanitizers and the fuzz harnesses.
#
# Usage: scripts/test.sh [--ci] [--busy]
#   --ci    the stages CI runs (see README): every host and CUDA test, the
#           kernel, pool and gateway suites under AddressSanitizer, the threaded
#           suites under ThreadSanitizer and a short fuzz run of each harness.
#   --busy  one competing CPU-bound process per core for the whole run, as on
#           a machine that is doing other work; they end with the script.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
busy=0
for arg in "$@"; do
  case "$arg" in
    --ci) ci=1 ;;
    --busy) busy=1 ;;
    *) echo "test: unknown option '$arg' (expected --ci or --busy)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
jobs=$(nproc)

busy_pids=()
stop_busy() {
  if [ ${#busy_pids[@]} -gt 0 ]; then
    kill "${busy_pids[@]}" 2>/dev/null || true
    wait "${busy_pids[@]}" 2>/dev/null || true
    busy_pids=()
  fi
}
if [ "$busy" = 1 ]; then
  trap stop_busy EXIT
  trap 'stop_busy; exit 130' INT TERM
  # Each spins while this script lives, so none outlives it however it ends.
  for _ in $(seq "$jobs"); do
    bash -c 'while kill -0 "$1" 2>/dev/null; do for ((i = 0; i < 100000; i++)); do :; done; done' busy $$ &
    busy_pids+=("$!")
  done
  echo "test: ${#busy_pids[@]} competing CPU-bound processes running"
fi

stage() { echo "test: stage $1 ($(date -u +%H:%M:%S))"; }

stage host-and-cuda
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
cmake --preset cuda >/dev/null
cmake --build --preset cuda -j "$jobs"
# What the mining kernels issue, from the disassembly: a tensor-core row whose
# main loop holds no tensor-core instruction, any local-memory access in that
# loop or its fold, resident CTAs that could over-allocate tensor memory, a
# latency-aware estimate below its floor, or a protocol the code contradicts
# fails the run.
python3 scripts/kernel_report --main-only --check
# Host flavour: every test, on the stand-in device. CUDA flavour: what needs no device.
ctest --preset host -j "$jobs"
ctest --preset cuda -j "$jobs"

# Host tests again under AddressSanitizer and UndefinedBehaviorSanitizer; any
# finding ends its process with an error. CI runs the kernel suites that cover
# every row and the cluster launches, the challenge solver, and the pool,
# gateway and pool-mining suites; the full run, every suite.
stage address-sanitizer
cmake --preset host-asan >/dev/null
if [ "$ci" = 1 ]; then
  asan_suites=(backend_rows_tests backend_hopper_tests backend_b200_tests challenge_solver_test
    pool_text_test pool_connection_test gateway_client_test pool_mining_tests)
  cmake --build --preset host-asan -j "$jobs" --target "${asan_suites[@]}"
  labels=$(IFS='|'; echo "${asan_suites[*]}")
  ctest --preset host-asan -j "$jobs" -L "^(${labels})\$"
else
  cmake --build --preset host-asan -j "$jobs"
  ctest --preset host-asan -j "$jobs"
fi

# The threaded tests (pool, gateway, submitter, engine) under ThreadSanitizer;
# CI leaves out the end-to-end pool-mining runs, whose threads are the same
# pool and submitter code and which take most of this stage.
stage thread-sanitizer
if [ "$ci" = 1 ]; then
  bash scripts/test-threads.sh "$jobs" pool_text_test pool_connection_test gateway_client_test \
    submitter_tests engine_tests
else
  bash scripts/test-threads.sh "$jobs"
fi

# The fuzz harnesses, a few seconds each (one in CI), when clang is there to build them.
stage fuzz
if command -v clang++ >/dev/null 2>&1; then
  fuzz_seconds=5
  [ "$ci" = 1 ] && fuzz_seconds=1
  cmake --preset fuzz -DKORVATH_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j "$jobs"
else
  echo "test: no clang++, fuzz harnesses not built"
fi
stage done
