#!/bin/sh
# Starts the real application on an X display of its own with a session file on
# its command line, checks that its window shows and is painted, then asks it
# to quit and checks that it shut down cleanly and loaded the session.
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"
OUT_DIR="${2:-$(dirname "$APP")}"

WORK=$(mktemp -d /tmp/zorv-smoke-XXXXXX)
# PID stays 0 while no application runs: "kill 0" would signal our own group.
PID=0
XVFB=0
trap 'if [ "$PID" -ne 0 ]; then kill "$PID" 2>/dev/null || true; fi
      if [ "$XVFB" -ne 0 ]; then kill "$XVFB" 2>/dev/null || true; fi
      rm -rf "$WORK"' EXIT

# A display of its own: a capture of a window reads the screen, so on a
# display shared with other tests a window they map later over ours is what
# the capture shows (a blank window of theirs read as an unpainted console).
start_own_display || { echo "app_smoke: Xvfb did not start" >&2; exit 1; }

export HOME="$WORK/home"
export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
# Nor reach the user's own JACK server: the application opens its clients
# under the names the user's console uses, whose sockets it would take.
export JACK_DEFAULT_SERVER="zorv-smoke-$$-none"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Documents"

SESSION="$WORK/My Session.zorv"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<ZorvSession version="1.0" standaloneVersion="1.0"><Transport position="0.0" bpm="120.0"/></ZorvSession>\n' > "$SESSION"

"$APP" "$SESSION" > "$WORK/app.log" 2>&1 &
PID=$!

# Every X tool the test calls is bounded in time (x_tool). The capture is
# xwd's, not ImageMagick's `import`: import grabs the whole X server while
# it reads the window, so an import that stalls (the window recreated under
# it, a busy machine) froze every other test on the same display until it
# was killed.

find_window() {
    console_window_of "$PID"
}

# Wait for the window to appear. JUCE writes the title as UTF-8 text, which
# `xwininfo -name` does not match, so look the window up in the tree.
WINDOW=""
DEADLINE=$(($(date +%s) + 30))
while [ "$(date +%s)" -lt "$DEADLINE" ]; do
    WINDOW=$(find_window)
    if [ -n "$WINDOW" ]; then break; fi
    sleep 0.1
done

if [ -z "$WINDOW" ]; then
    echo "app_smoke: no window named 'Zorv Console' appeared" >&2
    cat "$WORK/app.log" >&2
    exit 1
fi

# The window is mapped at its first show and painted soon after (later on a
# busy machine). Its native window may be recreated while it settles, so it
# is looked up again for every attempt at a screenshot, and a capture that
# fails or times out is tried again until the deadline.
# A blank or half-built console has a few dozen colours; the whole console
# (strips, knobs, meters, text) has thousands.
MIN_COLOURS=500
COLOURS=0
SIZE=""
DEADLINE=$(($(date +%s) + 45))
while [ "$(date +%s)" -lt "$DEADLINE" ]; do
    sleep 0.25
    WINDOW=$(find_window)
    [ -n "$WINDOW" ] || continue
    rm -f "$WORK/shot.xwd" "$WORK/shot.png"
    x_tool xwd -silent -id "$WINDOW" -out "$WORK/shot.xwd" 2>/dev/null || continue
    x_tool convert "xwd:$WORK/shot.xwd" "$WORK/shot.png" 2>/dev/null || continue
    COLOURS=$(x_tool identify -format '%k' "$WORK/shot.png" 2>/dev/null) || COLOURS=0
    SIZE=$(x_tool identify -format '%wx%h' "$WORK/shot.png" 2>/dev/null) || SIZE=""
    if [ "${COLOURS:-0}" -ge "$MIN_COLOURS" ]; then break; fi
done

cp "$WORK/shot.png" "$OUT_DIR/app_smoke_screenshot.png" 2>/dev/null || true
echo "app_smoke: window $SIZE with $COLOURS colours"

if [ "${COLOURS:-0}" -lt "$MIN_COLOURS" ]; then
    echo "app_smoke: the window shows no whole console (or could not be captured)" >&2
    exit 1
fi

# The console opens at 1280 x 960 inside the window's frame.
WIDTH=${SIZE%x*}
HEIGHT=${SIZE#*x}
if [ "${WIDTH:-0}" -lt 1280 ] || [ "${HEIGHT:-0}" -lt 960 ]; then
    echo "app_smoke: the window is $SIZE, smaller than the 1280 x 960 console" >&2
    exit 1
fi

kill -INT "$PID"

if ! wait_until_gone "$PID" 20; then
    echo "app_smoke: the application did not quit" >&2
    if command -v gdb > /dev/null 2>&1; then
        timeout -k 2 60 gdb -p "$PID" -batch -ex "thread apply all bt" 2>/dev/null | grep -E '^(Thread|#)' >&2 || true
    fi
    cat "$WORK/app.log" >&2
    exit 1
fi

wait "$PID" && STATUS=0 || STATUS=$?
PID=0

if [ "$STATUS" -ne 0 ]; then
    echo "app_smoke: the application exited with status $STATUS" >&2
    cat "$WORK/app.log" >&2
    exit 1
fi

REPORT="$HOME/Documents/Zorv/Diagnostics/StandaloneConsole/ZorvConsoleStandalone_0_diag.txt"

for EVENT in APP_STARTED SESSION_LOADED CLEAN_EXIT; do
    if ! grep -q "$EVENT" "$REPORT"; then
        echo "app_smoke: $EVENT missing from the diagnostics report" >&2
        cat "$REPORT" >&2 || true
        exit 1
    fi
done

echo "app_smoke: passed"
