#!/bin/sh
# Builds the test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, ./build-asan) and runs all of it; then builds the engine and window
# tests with ThreadSanitizer (./build-tsan) and runs those that use several
# threads, among them the editor in a window on an engine a thread plays.
# Both builds hold the VST3 test plug-ins, built with the same sanitizers, so
# the tests host real plug-ins there too.
# Any sanitizer report fails the run. The ASan build also holds the fuzz
# targets (scripts/fuzz.sh) and leaves their seed corpus in
# ./build-asan/fuzz-seeds.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ASAN_DIR="${ZORV_ASAN_BUILD_DIR:-$ROOT/build-asan}"
TSAN_DIR="${ZORV_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
JOBS="${ZORV_JOBS:-$(nproc)}"

# ccache finds its results again from another clone of the repository;
# these builds carry line tables, whose build folder is then not hashed.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR=1

"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/sanitizer-env.sh"

configure() {
    DIR="$1"
    shift
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_TEST_PLUGINS=ON "$@"
}

# Runs a test binary as `shards` processes side by side (GoogleTest's
# sharding), each logging to a file that is shown when it fails.
run_shards() {
    SHARDS="$1"
    shift
    PIDS=""
    INDEX=0
    while [ "$INDEX" -lt "$SHARDS" ]; do
        GTEST_TOTAL_SHARDS="$SHARDS" GTEST_SHARD_INDEX="$INDEX" "$@" > "$LOGS/shard$INDEX.log" 2>&1 &
        PIDS="$PIDS $!"
        INDEX=$((INDEX + 1))
    done
    FAILED=0
    INDEX=0
    for PID in $PIDS; do
        if wait "$PID"; then
            tail -n 3 "$LOGS/shard$INDEX.log"
        else
            echo "-- shard $INDEX of $SHARDS failed:"
            cat "$LOGS/shard$INDEX.log"
            FAILED=1
        fi
        INDEX=$((INDEX + 1))
    done
    return "$FAILED"
}

LOGS=$(mktemp -d /tmp/zorv-sanitizers-XXXXXX)
trap 'rm -rf "$LOGS"' EXIT

STEP_START=$(date +%s)
step() {
    NOW=$(date +%s)
    if [ -n "${STEP_NAME:-}" ]; then
        echo "== $STEP_NAME took $((NOW - STEP_START)) s"
    fi
    STEP_NAME="$1"
    STEP_START=$NOW
    echo "== $STEP_NAME"
}

# The engine tests use threads of their own: TSan watches those that do.
THREADED_TESTS='RenderWorkers.*:PolyphaseDownsampler.*:RenderStageThread.*:OfflineRenderThreads.*:BlockProcessingTest.*:SlowDiskPlaybackTest.*:LoopWrap.*:AutomationRecordingTest.*:AutomationPlaybackTest.*:ChannelFileSlotTest.*:ChannelFileMp3Test.*:FileReadAheadTest.*:OfflineRender.*Mp3*:FilePlaybackAllocation.AnMp3Attached*:DiagnosticsEvents.*:ParameterUpdateQueueTest.*:TransportTest.*:TapeSetterHandOver.*:SectionRecallHandOver.*:ArrangementController.*:LiveAgainstRender.*:ConsoleSoak.*:InsertPreparationTest.*:PluginScanFolder.*'

# The window tests that bind the editor and its strips to an engine that a
# thread plays as the device does.
PLAYING_WINDOW_TESTS='ConsoleEditorPlayingTest.*:ConsoleEditorLiveAgainstRender.*'

step "AddressSanitizer + UndefinedBehaviorSanitizer: build"
configure "$ASAN_DIR" -DZORV_SANITIZERS=address,undefined -DZORV_BUILD_FUZZERS=ON
cmake --build "$ASAN_DIR" -j "$JOBS"

step "AddressSanitizer + UndefinedBehaviorSanitizer: engine tests"
# One process per shard instead of one per test: the instrumented start-up
# is paid once per shard. The seed corpus of the fuzz targets is written by
# its test on the way.
rm -rf "$ASAN_DIR/fuzz-seeds"
mkdir -p "$ASAN_DIR/fuzz-seeds"
export ZORV_FUZZ_SEED_DIR="$ASAN_DIR/fuzz-seeds"
run_shards "$JOBS" "$ASAN_DIR/tests/zorv_core_tests"
unset ZORV_FUZZ_SEED_DIR

step "AddressSanitizer + UndefinedBehaviorSanitizer: window tests"
(cd "$ASAN_DIR" && xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    ctest --output-on-failure -j "$JOBS" --timeout 300 -L window)

step "ThreadSanitizer: build"
configure "$TSAN_DIR" -DZORV_SANITIZERS=thread
cmake --build "$TSAN_DIR" -j "$JOBS" --target zorv_core_tests zorv_window_tests

step "ThreadSanitizer: engine tests with threads"
run_shards 1 "$TSAN_DIR/tests/zorv_core_tests" --gtest_filter="$THREADED_TESTS"

step "ThreadSanitizer: window tests on a playing engine"
run_shards 1 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    "$TSAN_DIR/tests/zorv_window_tests" --gtest_filter="$PLAYING_WINDOW_TESTS"
step "sanitizer suites passed"
