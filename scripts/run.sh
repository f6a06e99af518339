#!/bin/sh
# Sets up, builds and starts Zorv Console. Arguments are passed to the
# application (for example a ".zorv" session file to open).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
exec "${ZORV_BUILD_DIR:-$ROOT/build}/bin/ZorvConsole" "$@"
