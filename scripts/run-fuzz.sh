#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: Clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seeds with the runtime's own writers and runs each
# target for SECONDS seconds (default 30), several targets at once. Exits non-zero when a target
# found a crash, a leak, an out-of-memory or a time-out; what it found is kept in
# build/fuzz/findings/<target>/.
# Usage: scripts/run-fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS: targets run at once (default: half the processors, at most one per 2 GB of free
# memory, at least 1). FUZZ_BUILD_JOBS: compile jobs of the build (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${FUZZ_BUILD_JOBS:-5}"
out=build/fuzz
rm -rf "$out/seeds"
"$out/tests/fuzz/make_fuzz_seeds" "$out/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*Fuzz.cpp; do
    name="$(basename "$f" Fuzz.cpp)"
    targets+=("$name")
  done
fi

# Memory: one frame may be 2^27 pixels (512 MB, the decoders' limit), and the receiver's
# changed-area decoding holds up to three such frames at once (the reference frame, the picture
# being drawn into it, the copy handed on), so a run may peak near 2 GB without a fault. A single
# allocation beyond 1 GB is always a finding. Targets that run at once share the memory, so
# their number is bounded by what is free at 2 GB each.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${FUZZ_JOBS:-}"
if [ -z "$jobs" ]; then
  jobs=$(( $(nproc) / 2 ))
  free_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  by_memory=$(( free_mb / 2048 ))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
  [ "$jobs" -lt 1 ] && jobs=1
fi

# One target: its exit code is the fuzzer's; its output goes to its log.
run_target() {
  local name=$1
  local corpus="$out/corpus/$name" findings="$out/findings/$name" seeds="$out/seeds/$name"
  mkdir -p "$corpus" "$findings"
  [ -d "$seeds" ] || seeds=""
  "$out/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" $seeds >"$out/fuzz-$name.log" 2>&1
}

echo "== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A running=()  # pid -> target
failed=()
# Reports one finished target (its pid in $1, its exit code in $2).
report() {
  local name=${running[$1]}
  unset "running[$1]"
  if [ "$2" -ne 0 ]; then
    echo "!! fuzz $name found a fault: see $out/fuzz-$name.log and $out/findings/$name/"
    tail -40 "$out/fuzz-$name.log"
    failed+=("$name")
  else
    echo "fuzz $name: $(grep -E "^stat::number_of_executed_units|^stat::new_units_added" \
      "$out/fuzz-$name.log" | tr '\n' ' ')"
  fi
}
for name in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    rc=0; wait -n -p done_pid "${!running[@]}" || rc=$?
    report "$done_pid" "$rc"
  done
  run_target "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do
  rc=0; wait -n -p done_pid "${!running[@]}" || rc=$?
  report "$done_pid" "$rc"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
