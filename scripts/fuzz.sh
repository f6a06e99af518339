#!/bin/sh
# Runs the audio-file fuzz target (built by scripts/test-sanitizers.sh in
# ./build-asan, with AddressSanitizer and UndefinedBehaviorSanitizer) for a
# fixed time, starting from the seed corpus that the test suite generated.
# Fails on a crash, a sanitizer report, a hang (an input that takes longer
# than ZORV_FUZZ_TIMEOUT seconds, default 30: an attach may wait that long
# on the bounded check of a damaged compressed file) or a non-finite sample
# at the master.
#
#   ZORV_FUZZ_SECONDS   total time (default 60)
#   ZORV_FUZZ_JOBS      fuzzing processes side by side (default 1)
#   ZORV_FUZZ_CORPUS    folder of the growing corpus (default: a temporary
#                       folder seeded from ./build-asan/fuzz-seeds); set it
#                       to keep what a long run found
# A crashing input is left as ./build-asan/fuzz-findings/crash-* (or leak-,
# timeout-, oom-); run the target on it to see the report again.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ASAN_DIR="${ZORV_ASAN_BUILD_DIR:-$ROOT/build-asan}"
SECONDS_TOTAL="${ZORV_FUZZ_SECONDS:-60}"
FUZZ_JOBS="${ZORV_FUZZ_JOBS:-1}"
TIMEOUT="${ZORV_FUZZ_TIMEOUT:-30}"
TARGET="$ASAN_DIR/bin/zorv_fuzz_channel_file"
SEEDS="$ASAN_DIR/fuzz-seeds"
FINDINGS="$ASAN_DIR/fuzz-findings"

. "$ROOT/scripts/sanitizer-env.sh"

if [ ! -x "$TARGET" ] || [ -z "$(ls -A "$SEEDS" 2>/dev/null)" ]; then
    echo "fuzz: build the target and its seeds first: ./scripts/test-sanitizers.sh" >&2
    exit 1
fi

if [ -n "${ZORV_FUZZ_CORPUS:-}" ]; then
    CORPUS="$ZORV_FUZZ_CORPUS"
    mkdir -p "$CORPUS"
    TEMP_CORPUS=""
else
    CORPUS=$(mktemp -d /tmp/zorv-fuzz-corpus-XXXXXX)
    TEMP_CORPUS="$CORPUS"
fi
trap 'if [ -n "$TEMP_CORPUS" ]; then rm -rf "$TEMP_CORPUS"; fi' EXIT

mkdir -p "$FINDINGS"
echo "== fuzz: attach and play an audio file, ${SECONDS_TOTAL} s, ${FUZZ_JOBS} process(es)"

# The first finding ends the run. Several processes share one corpus
# through libFuzzer's fork mode.
PARALLEL=""
if [ "$FUZZ_JOBS" -gt 1 ]; then
    PARALLEL="-fork=$FUZZ_JOBS"
fi

STATUS=0
(cd "$FINDINGS" && "$TARGET" "$CORPUS" "$SEEDS" $PARALLEL \
    -max_total_time="$SECONDS_TOTAL" -timeout="$TIMEOUT" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$FINDINGS/") || STATUS=$?

if [ "$STATUS" -ne 0 ]; then
    echo "fuzz: a finding (status $STATUS); inputs in $FINDINGS" >&2
    exit "$STATUS"
fi
