#!/bin/sh
# Configures and builds Zorv Console (Release) in ./build: the targets named
# as arguments (with what they depend on), or every target when none is
# named (the application, the tests, the test plug-ins and the benchmarks).
#
#   ./scripts/build.sh                                                  everything
#   ./scripts/build.sh ZorvConsole zorv_file_check zorv_plugin_scan    the application alone
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${ZORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"

# ccache finds its results again from another clone of the repository (CI
# builds a fresh clone each time): paths below the root are hashed relative.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"

TARGETS=""
for TARGET in "$@"; do
    TARGETS="$TARGETS --target $TARGET"
done

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
# shellcheck disable=SC2086   # one word per target
cmake --build "$BUILD_DIR" -j "$JOBS" $TARGETS
