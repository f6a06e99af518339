#!/bin/sh
# Runs the fuzz targets (built by scripts/test-sanitizers.sh in ./build-asan,
# with AddressSanitizer and UndefinedBehaviorSanitizer) one after another,
# each for a fixed time, starting from the seed corpus the test suite
# generated for it. Fails on a crash, a sanitizer report, a hang (an input
# that takes longer than ZORV_FUZZ_TIMEOUT seconds, default 30: channel_file
# decodes a compressed file whole, in its own process, before attaching it)
# or a non-finite sample at the master.
#
#   ZORV_FUZZ_TARGETS   the targets to run (default: all of them, below)
#   ZORV_FUZZ_SECONDS   time per target (default 22)
#   ZORV_FUZZ_JOBS      fuzzing processes side by side per target (default 1)
#   ZORV_FUZZ_CORPUS    folder that keeps the growing corpora, one folder per
#                       target below it (default: temporary folders seeded
#                       from ./build-asan/fuzz-seeds/<target>); set it to
#                       keep what a long run found
# A crashing input is left as ./build-asan/fuzz-findings/<target>/crash-*
# (or leak-, timeout-, oom-); run ./build-asan/bin/zorv_fuzz_<target> on it
# to see the report again.
#
# A target is the program zorv_fuzz_<name> (fuzz/CMakeLists.txt) with its
# seeds in fuzz-seeds/<name> (written by a test); adding one is adding its
# name here.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ASAN_DIR="${ZORV_ASAN_BUILD_DIR:-$ROOT/build-asan}"
TARGETS="${ZORV_FUZZ_TARGETS:-channel_file processor_state automation_xml console_state_text session unit_file}"
SECONDS_EACH="${ZORV_FUZZ_SECONDS:-22}"
FUZZ_JOBS="${ZORV_FUZZ_JOBS:-1}"
TIMEOUT="${ZORV_FUZZ_TIMEOUT:-30}"

. "$ROOT/scripts/sanitizer-env.sh"

for NAME in $TARGETS; do
    if [ ! -x "$ASAN_DIR/bin/zorv_fuzz_$NAME" ] || [ -z "$(ls -A "$ASAN_DIR/fuzz-seeds/$NAME" 2>/dev/null)" ]; then
        echo "fuzz: build the target $NAME and its seeds first: ./scripts/test-sanitizers.sh" >&2
        exit 1
    fi
done

TEMP_CORPORA=""
trap 'if [ -n "$TEMP_CORPORA" ]; then rm -rf "$TEMP_CORPORA"; fi' EXIT

if [ -n "${ZORV_FUZZ_CORPUS:-}" ]; then
    CORPORA="$ZORV_FUZZ_CORPUS"
else
    CORPORA=$(mktemp -d /tmp/zorv-fuzz-corpus-XXXXXX)
    TEMP_CORPORA="$CORPORA"
fi

# The first finding ends a target's run. Several processes share one corpus
# through libFuzzer's fork mode.
PARALLEL=""
if [ "$FUZZ_JOBS" -gt 1 ]; then
    PARALLEL="-fork=$FUZZ_JOBS"
fi

for NAME in $TARGETS; do
    CORPUS="$CORPORA/$NAME"
    FINDINGS="$ASAN_DIR/fuzz-findings/$NAME"
    mkdir -p "$CORPUS" "$FINDINGS"
    echo "== fuzz: $NAME, ${SECONDS_EACH} s, ${FUZZ_JOBS} process(es)"

    STATUS=0
    (cd "$FINDINGS" && "$ASAN_DIR/bin/zorv_fuzz_$NAME" "$CORPUS" "$ASAN_DIR/fuzz-seeds/$NAME" $PARALLEL \
        -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$FINDINGS/") || STATUS=$?

    if [ "$STATUS" -ne 0 ]; then
        echo "fuzz: $NAME has a finding (status $STATUS); inputs in $FINDINGS" >&2
        exit "$STATUS"
    fi
done
