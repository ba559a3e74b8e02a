#!/usr/bin/env bash
# Shows that the lock analysis of this build is live: the probe writes a guarded member
# without its lock, so compiling it with the build's flags must fail, naming that member;
# with the bad write taken out it must compile.
# Usage: check-lock-analysis.sh CXX SOURCE_DIR
set -euo pipefail
cxx=$1
src=$2
probe="$src/tests/locks/unguarded-write.cpp"
flags=(-std=c++20 -I"$src" -Wthread-safety -Werror=thread-safety -fsyntax-only)

if out=$("$cxx" "${flags[@]}" "$probe" 2>&1); then
  echo "the unguarded write compiled: the lock analysis is not running" >&2
  exit 1
fi
if ! grep -q "writing variable 'Value' requires holding critical section 'Lock'" <<<"$out"; then
  echo "the probe failed for another reason:" >&2
  echo "$out" >&2
  exit 1
fi
sed 's/    void Unlocked() { ++Value; }//; s/    c.Unlocked();//' "$probe" | "$cxx" "${flags[@]}" -x c++ - 
echo "the lock analysis refuses the unguarded write and accepts the guarded one"
