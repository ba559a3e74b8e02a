#!/usr/bin/env bash
# Shows that the lock analysis of this build is live: each probe breaks one rule (a guarded
# member written without its lock; two locks taken against their declared order), so compiling
# it with the build's flags must fail, naming the fault; with the faulty lines taken out it must
# compile.
# Usage: check-lock-analysis.sh CXX SOURCE_DIR
set -euo pipefail
cxx=$1
src=$2
flags=(-std=c++20 -I"$src" -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -fsyntax-only)

# check PROBE EXPECTED-DIAGNOSTIC SED-SCRIPT-THAT-REMOVES-THE-FAULT WHAT
check() {
  local probe="$src/tests/locks/$1" want=$2 fix=$3 what=$4 out
  if out=$("$cxx" "${flags[@]}" "$probe" 2>&1); then
    echo "$what compiled: the lock analysis is not running" >&2
    exit 1
  fi
  if ! grep -q "$want" <<<"$out"; then
    echo "the probe for $what failed for another reason:" >&2
    echo "$out" >&2
    exit 1
  fi
  sed "$fix" "$probe" | "$cxx" "${flags[@]}" -x c++ -
  echo "the lock analysis refuses $what and accepts the code without it"
}

check unguarded-write.cpp "writing variable 'Value' requires holding critical section 'Lock'" \
  's/    void Unlocked() { ++Value; }//; s/    c.Unlocked();//' "the unguarded write"
check reversed-order.cpp "critical section 'Outer' must be acquired before 'Inner'" \
  '/void Reversed() {/,/^    }$/d; s/    p.Reversed();//' "the locks taken against their order"
