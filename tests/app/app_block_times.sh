#!/bin/sh
# Starts the real application with ZORV_BLOCK_TIMES naming a FIFO that
# nothing reads, then a folder, then a regular file. A path that is not a
# regular file is refused with a line on standard error and left as it was
# (the FIFO is not replaced by a file, nothing waits for a reader); the window
# shows (is mapped) and a SIGTERM then ends the application with status 0
# each time. The regular file gets the heading of the block lines.
#
#   app_block_times.sh <application>
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"

if [ -z "${DISPLAY:-}" ]; then
    echo "app_block_times: needs an X display (run under xvfb-run)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-block-times-XXXXXX)
# PID stays 0 while no application runs: "kill 0" would signal our own group.
PID=0
trap 'if [ "$PID" -ne 0 ]; then kill -KILL "$PID" 2>/dev/null || true; fi; rm -rf "$WORK"' EXIT

export HOME="$WORK/home"
export XDG_CONFIG_HOME="$HOME/.config"
export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
export JACK_DEFAULT_SERVER="zorv-block-times-$$-none"
mkdir -p "$HOME/Documents"

# The window exists, unmapped, from early on while the console is built;
# it shows (is mapped) at its first show, once the console is up.
window_shows() {
    timeout -k 2 10 xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"
}

fail() {
    echo "app_block_times: $1" >&2
    cat "$WORK/app.log" >&2 2>/dev/null || true
    exit 1
}

# Runs the application with the path, waits for its window, ends it.
run_with() {
    ZORV_BLOCK_TIMES="$1" "$APP" > "$WORK/app.log" 2>&1 &
    PID=$!

    SHOWN=""
    DEADLINE=$(($(date +%s) + 90))
    while [ -z "$SHOWN" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        kill -0 "$PID" 2>/dev/null || fail "the application ended at its start with $1"
        sleep 0.2
        WINDOW=$(console_window_of "$PID")
        if [ -n "$WINDOW" ] && window_shows "$WINDOW"; then SHOWN=1; fi
    done

    [ -n "$SHOWN" ] || fail "no window shown with ZORV_BLOCK_TIMES=$1: the start hangs"

    # The first show goes on a while after the mapping (the window brought
    # to the front, painted whole): on a loaded machine under a sanitizer
    # that takes many seconds, and the signal is taken after it. A start
    # that never ends still fails.
    kill -TERM "$PID"
    wait_until_gone "$PID" 60 || fail "the application did not quit with ZORV_BLOCK_TIMES=$1"
    wait "$PID" && STATUS=0 || STATUS=$?
    PID=0
    [ "$STATUS" -eq 0 ] || fail "the application exited with status $STATUS with ZORV_BLOCK_TIMES=$1"
}

mkfifo "$WORK/times.fifo"
run_with "$WORK/times.fifo"
[ -p "$WORK/times.fifo" ] || fail "the FIFO was replaced"
grep -q "ZORV_BLOCK_TIMES: $WORK/times.fifo is a FIFO (named pipe), not a regular file." "$WORK/app.log" \
    || fail "no refusal of the FIFO on standard error"

mkdir "$WORK/times-folder"
run_with "$WORK/times-folder"
[ -d "$WORK/times-folder" ] || fail "the folder was replaced"
grep -q "ZORV_BLOCK_TIMES: $WORK/times-folder is a folder, not a regular file." "$WORK/app.log" \
    || fail "no refusal of the folder on standard error"

run_with "$WORK/times.txt"
head -n 1 "$WORK/times.txt" | grep -q "^block start_s period_us wall_us" || fail "the regular file has no heading"
if grep -q "ZORV_BLOCK_TIMES" "$WORK/app.log"; then fail "a regular file was refused"; fi

echo "app_block_times: passed"
