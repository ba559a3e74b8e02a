#!/usr/bin/env bash
# Runs one test program inside the kernel test machine (scripts/kernel-vm.sh) with the kernel's
# test devices loaded: vivid (V4L2 capture on /dev/video*) and snd-aloop (ALSA card "Loopback").
#
#   scripts/vm-test.sh TEST-PROGRAM [ARGS...]
#
# The program runs as root in the guest with ORBUSTA_TEST_VM=1 and the sanitizer options of the
# caller; its output is printed here and its exit code is this script's. A machine that cannot
# start the guest makes the test fail with the reason, never pass or skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 TEST-PROGRAM [ARGS...]" >&2; exit 2; }
program=$(realpath "$1"); shift
[ -x "$program" ] || { echo "vm-test: $program is not an executable test program" >&2; exit 2; }

out=$(mktemp -d "${TMPDIR:-/tmp}/orbusta-vm.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The job is written with every value quoted, so arguments and options pass through unchanged.
{
  echo 'set -u'
  echo 'modprobe vivid n_devs=1 || echo "vm-test: vivid did not load"'
  echo 'modprobe snd-aloop || echo "vm-test: snd-aloop did not load"'
  # vivid prints changing text on its frames unless told not to; without it frames repeat exactly.
  echo 'for d in /dev/video*; do [ -e "$d" ] && v4l2-ctl -d "$d" --set-ctrl=osd_text_mode=2 >/dev/null 2>&1; done'
  echo 'export ORBUSTA_TEST_VM=1 HOME=/root'
  for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS GTEST_FILTER GTEST_COLOR; do
    if [ -n "${!v:-}" ]; then printf 'export %s=%q\n' "$v" "${!v}"; fi
  done
  printf 'cd %q\n' "$(pwd)"
  printf '%q' "$program"; for a in "$@"; do printf ' %q' "$a"; done; echo
} > "$out/run.sh"

set +e
"$here/kernel-vm.sh" "$out/run.sh" "$out/vm"
rc=$?
set -e
[ -f "$out/vm/job.log" ] && cat "$out/vm/job.log"
case $rc in
  125) echo "vm-test: the test machine did not finish (time-out or boot failure)" >&2 ;;
  126) echo "vm-test: the test machine could not be started on this machine" >&2 ;;
esac
exit $rc
