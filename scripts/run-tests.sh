#!/usr/bin/env bash
# Sets up, checks that includes follow the layer order, builds with Clang checking the lock
# annotations, then builds and runs every test: once under AddressSanitizer and
# UndefinedBehaviorSanitizer, once under ThreadSanitizer; then runs each fuzz target for 30
# seconds. Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== layer order of the includes"
python3 scripts/check-layers.py

echo "== clang-tsa: build with the lock analysis as errors"
cmake --preset clang-tsa >/dev/null
cmake --build --preset clang-tsa
ctest --preset clang-tsa -L 'locks|scripts'

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for preset in asan tsan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done

echo "== fuzz: each target for 30 s"
scripts/run-fuzz.sh 30
