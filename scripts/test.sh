#!/bin/sh
# Sets up, builds and runs every test. Window tests run on a virtual X
# display (Xvfb); audio device tests start their own JACK dummy server.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${ZORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

cd "$BUILD_DIR"
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    ctest --output-on-failure -j "$JOBS" --timeout 300
