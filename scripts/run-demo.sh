#!/usr/bin/env bash
# Sets up, builds and runs the demo program on its built-in defaults (or on the given arguments).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orbusta-demo
exec build/default/examples/orbusta-demo "$@"
