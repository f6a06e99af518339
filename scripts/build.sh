#!/bin/sh
# Configures and builds Zorv Console (Release) in ./build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${ZORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS"
