#!/bin/sh
# Sets up, builds and starts Zorv Console. Arguments are passed to the
# application (for example a ".zorv" session file to open).
#
# Only what the application needs to run is built: the application and the
# checker of compressed audio files it starts from beside itself. The tests,
# the test plug-ins and the benchmarks are built by ./scripts/test.sh (or
# ./scripts/build.sh with no target named).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" ZorvConsole zorv_file_check zorv_plugin_scan
exec "${ZORV_BUILD_DIR:-$ROOT/build}/bin/ZorvConsole" "$@"
