#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: Clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seeds with the runtime's own writers and runs each
# target for SECONDS seconds (default 30). Exits non-zero when a target found a crash, a leak,
# an out-of-memory or a time-out; what it found is kept in build/fuzz/findings/<target>/.
# Usage: scripts/run-fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j5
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
# allocation beyond 1 GB is always a finding.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for name in "${targets[@]}"; do
  corpus="$out/corpus/$name"
  findings="$out/findings/$name"
  mkdir -p "$corpus" "$findings"
  seeds="$out/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== fuzz $name: ${seconds}s"
  if ! "$out/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" $seeds >"$out/fuzz-$name.log" 2>&1; then
    echo "!! fuzz $name found a fault: see $out/fuzz-$name.log and $findings/"
    tail -40 "$out/fuzz-$name.log"
    failed+=("$name")
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$out/fuzz-$name.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
