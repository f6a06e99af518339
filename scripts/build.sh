#!/bin/sh
# Configures and builds Zorv Console (Release) in ./build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${ZORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"

# ccache finds its results again from another clone of the repository (CI
# builds a fresh clone each time): paths below the root are hashed relative.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS"
