#!/bin/sh
# Starts the real application on the current X display with a session file on
# its command line, checks that its window shows and is painted, then asks it
# to quit and checks that it shut down cleanly and loaded the session.
set -eu

APP="$1"
OUT_DIR="${2:-$(dirname "$APP")}"

if [ -z "${DISPLAY:-}" ]; then
    echo "app_smoke: needs an X display (run under xvfb-run)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-smoke-XXXXXX)
# PID stays 0 while no application runs: "kill 0" would signal our own group.
trap 'if [ "$PID" -ne 0 ]; then kill "$PID" 2>/dev/null || true; fi; rm -rf "$WORK"' EXIT
PID=0

export HOME="$WORK/home"
export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Documents"

SESSION="$WORK/My Session.zorv"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<ZorvSession><ConsoleState data=""/></ZorvSession>\n' > "$SESSION"

"$APP" "$SESSION" > "$WORK/app.log" 2>&1 &
PID=$!

# Wait for the window to appear. JUCE writes the title as UTF-8 text, which
# `xwininfo -name` does not match, so look the window up in the tree.
WINDOW=""
for _ in $(seq 1 100); do
    WINDOW=$(xwininfo -root -tree 2>/dev/null | awk '/"Zorv Console":/ { print $1; exit }')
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
# is looked up again for every attempt at a screenshot.
COLOURS=0
SIZE=""
for _ in $(seq 1 40); do
    sleep 0.25
    WINDOW=$(xwininfo -root -tree 2>/dev/null | awk '/"Zorv Console":/ { print $1; exit }')
    [ -n "$WINDOW" ] || continue
    import -window "$WINDOW" "$WORK/shot.png" 2>/dev/null || continue
    COLOURS=$(identify -format '%k' "$WORK/shot.png")
    SIZE=$(identify -format '%wx%h' "$WORK/shot.png")
    if [ "$COLOURS" -ge 16 ]; then break; fi
done

cp "$WORK/shot.png" "$OUT_DIR/app_smoke_screenshot.png" 2>/dev/null || true
echo "app_smoke: window $SIZE with $COLOURS colours"

if [ "$COLOURS" -lt 16 ]; then
    echo "app_smoke: the window looks blank (or could not be captured)" >&2
    exit 1
fi

kill -INT "$PID"

for _ in $(seq 1 100); do
    if ! kill -0 "$PID" 2>/dev/null; then break; fi
    sleep 0.1
done

if kill -0 "$PID" 2>/dev/null; then
    echo "app_smoke: the application did not quit" >&2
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
