#!/usr/bin/env bash
# Sets up, checks that includes follow the layer order, builds with Clang checking the lock
# annotations, then builds and runs every test: once under AddressSanitizer and
# UndefinedBehaviorSanitizer, once under ThreadSanitizer; then runs each fuzz target for 30
# seconds. Exits non-zero on the first failing stage and names it.
#
# The stages after the layer check run in lanes beside each other, sized to the machine. The
# four builds run at once; no test stage starts before every build is done, so the tests, many
# of which pace frames by the clock, never compete with a compiler for the processors:
#   asan        build asan, then (all builds done) its tests
#   tsan        build tsan, then its tests once the asan tests are done, so the two test runs
#               never share the processors
#   kernel-vm   (all builds done) the tests in the kernel test machine (labels webcam,
#               audio-device, kernel-vm), asan's then tsan's, one guest at a time, beside the
#               other tests
#   clang-tsa   build with the lock analysis as errors, then its checks
#   fuzz        build the fuzz targets, run them once the tsan tests are done
# Each stage writes build/ci/<stage>.log; the first stage that fails stops every lane, and its
# name and the failed tests' output are printed. ORBUSTA_CI_JOBS overrides the processor count.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

ncpu=${ORBUSTA_CI_JOBS:-$(nproc)}
vm_labels='webcam|audio-device|kernel-vm'
# Three test jobs for every four processors: the tests spend much of their time waiting on
# sockets and clocks, but many pace frames by the clock, and the kernel test machine's guest
# (one processor, emulated) runs beside them.
test_jobs=$(( ncpu * 3 / 4 > 2 ? ncpu * 3 / 4 : 2 ))
half=$(( ncpu / 2 > 0 ? ncpu / 2 : 1 ))

log=build/ci
state=$(mktemp -d "${TMPDIR:-/tmp}/orbusta-ci.XXXXXX")
declare -A lanes=()  # pid -> lane
trap 'for p in "${!lanes[@]}"; do kill_tree "$p"; done; rm -rf "$state"' EXIT
rm -rf "$log"
mkdir -p "$log"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Runs one stage: its output goes to its log, its outcome to the state folder and to the output.
stage() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name: started"
  if "$@" >"$log/$name.log" 2>&1; then
    echo "== $name: passed in $(( SECONDS - start )) s"
    touch "$state/$name.ok"
  else
    echo "$name" >>"$state/failed"
    return 1
  fi
}

# Waits until every named stage has passed (a failed stage stops the whole run meanwhile).
after() {
  local s
  for s in "$@"; do
    while [ ! -e "$state/$s.ok" ]; do sleep 1; done
  done
}

# Configures and builds a preset with JOBS compile jobs at NICENESS; the test presets then list
# their tests once, so that the test programs' discovery is done before two test runs read it.
build() {
  local preset=$1 jobs=$2 niceness=$3
  nice -n "$niceness" cmake --preset "$preset" &&
    nice -n "$niceness" cmake --build --preset "$preset" -- -j"$jobs" &&
    { [ "$preset" = fuzz ] || ctest --preset "$preset" -N; }
}

start=$SECONDS
stage layers python3 scripts/check-layers.py || { echo "!! stage layers failed:"; cat "$log/layers.log"; exit 1; }
# The formatting of the tree (.clang-format).
stage format scripts/check-format.sh || { echo "!! stage format failed:"; cat "$log/format.log"; exit 1; }

builds=(asan-build tsan-build clang-tsa-build fuzz-build)
lane_asan() {
  stage asan-build build asan "$ncpu" 0
  after "${builds[@]}"
  stage asan-test ctest --preset asan -j"$test_jobs" -LE "$vm_labels"
}
lane_tsan() {
  stage tsan-build build tsan "$ncpu" 2
  after asan-test
  stage tsan-test ctest --preset tsan -j"$test_jobs" -LE "$vm_labels"
}
lane_vm() {
  after "${builds[@]}"
  stage asan-kernel-vm-test ctest --preset asan -L "$vm_labels"
  stage tsan-kernel-vm-test ctest --preset tsan -L "$vm_labels"
}
lane_tsa() {
  stage clang-tsa-build build clang-tsa "$half" 5
  stage clang-tsa-test ctest --preset clang-tsa -L 'locks|scripts'
}
lane_fuzz() {
  stage fuzz-build build fuzz "$half" 5
  after tsan-test
  stage fuzz-run env FUZZ_BUILD_JOBS="$half" FUZZ_JOBS="${FUZZ_JOBS:-$(( ncpu / 4 > 0 ? ncpu / 4 : 1 ))}" \
    scripts/run-fuzz.sh 30
}

# A process and all its descendants, parents first.
tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null); do tree "$child"; done
}
# Ends a lane with every process it started, all at once, so that none goes on to start more.
kill_tree() {
  # shellcheck disable=SC2046
  kill $(tree "$1") 2>/dev/null || true
}

# Prints what failed: the output of each failed test (ctest stages), then the end of the log.
report_failure() {
  local f="$log/$1.log"
  echo "!! stage $1 failed"
  if grep -q -E '\*\*\*(Failed|Timeout|Exception)' "$f" 2>/dev/null; then
    echo "!! the failed tests' output:"
    awk '/\*\*\*(Failed|Timeout|Exception)/ { show = 1 } show { print; if (++n >= 60) { show = 0; n = 0 } }' "$f" |
      grep -v -E '^ +Start [0-9]+:|^[0-9]+/[0-9]+ Test #.* Passed' | head -n 300
  fi
  echo "!! the end of $f:"
  tail -n 40 "$f" 2>/dev/null || true
  echo "!! stage $1 failed (full log: $f)"
}

for lane in asan tsan vm tsa fuzz; do
  "lane_$lane" &
  lanes[$!]=$lane
done

while [ ${#lanes[@]} -gt 0 ]; do
  rc=0; wait -n -p done_pid "${!lanes[@]}" || rc=$?
  unset "lanes[$done_pid]"
  if [ "$rc" -ne 0 ]; then
    failed=$(head -n 1 "$state/failed" 2>/dev/null || echo "lane $done_pid")
    for p in "${!lanes[@]}"; do kill_tree "$p"; done
    lanes=()
    report_failure "$failed"
    exit 1
  fi
done
echo "== all stages passed in $(( SECONDS - start )) s"
