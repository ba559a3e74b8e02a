#!/usr/bin/env bash
# Installs the built library into a temporary prefix, checks the installed headers, then builds
# the outside project in consumer/ against it twice, with find_package(Orbusta) and with
# pkg-config, and runs both.
# Usage: install-test.sh BUILD_DIR CXX_COMPILER "SANITIZER_FLAGS"
set -euo pipefail
build_dir=$1
cxx=$2
san_flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${build_dir}/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
echo "== installed headers"
# Exactly the public headers, each compiling on its own with only <prefix>/include on the path
# and including nothing that is not installed nor a development header of a library the
# runtime loads at run time.
python3 "$here/check_installed_headers.py" "$prefix/include" --cxx "$cxx" \
  --expect "$build_dir/orbusta-public-headers.txt" --jobs 4

echo "== find_package(Orbusta)"
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$san_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/orbusta-consumer"

echo "== pkg-config orbusta"
libdir=$(dirname "$(find "$prefix" -name orbusta.pc -print -quit)")
[ -n "$libdir" ] || { echo "orbusta.pc was not installed" >&2; exit 1; }
export PKG_CONFIG_PATH="$libdir"
pkg-config --exists orbusta
read -r -a cflags <<<"$(pkg-config --cflags orbusta)"
read -r -a libs <<<"$(pkg-config --libs orbusta)"
# shellcheck disable=SC2086
"$cxx" $san_flags "${cflags[@]}" "$here/consumer/main.cpp" -o "$work/consumer-pc" "${libs[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir orbusta)"
"$work/consumer-pc"
