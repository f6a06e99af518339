#!/bin/sh
# Closes the real application while it opens a large session named on its
# command line, on a machine so busy that the console's message thread
# handles the close late: the application and a few busy loops share one
# processor. Each close must be taken: the application quits, or asks "Quit
# Zorv Console". Turn by turn the close is a click on the window's own close
# button (press and release at once, as a busy message thread receives them
# together) and the window manager's close (openbox's Alt+F4, when openbox is
# installed). It runs on a virtual display of its own (Xvfb).
#
#   app_close_during_load.sh <application> <session saver> [<folder for screenshots>]
#
# ZORV_CLOSE_TRIES sets the number of closes (8), ZORV_CLOSE_BUSY_LOOPS the
# busy loops beside the application (6).
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"
SAVER="$2"
OUT_DIR="${3:-$(dirname "$APP")}"
TRIES="${ZORV_CLOSE_TRIES:-8}"
BUSY="${ZORV_CLOSE_BUSY_LOOPS:-6}"

if ! command -v xdotool > /dev/null; then
    echo "app_close_during_load: needs xdotool (scripts/setup.sh installs it)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-close-during-load-XXXXXX)
# The ids stay 0 while nothing runs: "kill 0" would signal our own group.
PID=0
XVFB=0
WM=0
BUSY_PIDS=""
trap 'if [ "$PID" -ne 0 ]; then kill -KILL "$PID" 2>/dev/null || true; fi
      for P in $BUSY_PIDS; do kill "$P" 2>/dev/null || true; done
      if [ "$WM" -ne 0 ]; then kill "$WM" 2>/dev/null || true; fi
      if [ "$XVFB" -ne 0 ]; then kill "$XVFB" 2>/dev/null || true; fi
      rm -rf "$WORK"' EXIT

start_own_display "$WORK" app_close_during_load || exit 1

if command -v openbox > /dev/null; then
    openbox > "$WORK/openbox.log" 2>&1 &
    WM=$!
else
    echo "app_close_during_load: no openbox: every close is a click on the close button"
fi

export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
export JACK_DEFAULT_SERVER="zorv-close-during-load-$$-none"
export HOME="$WORK/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Documents"

x_tool() {
    timeout -k 2 10 "$@"
}

fail() {
    echo "app_close_during_load: $1" >&2
    x_tool import -window root "$OUT_DIR/app_close_during_load_failure.png" 2>/dev/null || true
    cat "$WORK/app.log" >&2 2>/dev/null || true
    exit 1
}

SESSION="$WORK/large.zorv"
"$SAVER" "$WORK/saver-home" passes "$SESSION" 100000 || fail "the session saver could not write the session"

# The application and the busy loops share the last processor.
CPU=$(($(nproc) - 1))
for _ in $(seq 1 "$BUSY"); do
    taskset -c "$CPU" sh -c 'while :; do :; done' &
    BUSY_PIDS="$BUSY_PIDS $!"
done

# "<width> <height> <x> <y>" of the console's window once the window system
# shows it (it is made before it is shown), or nothing.
shown_window() {
    WINDOW=$(console_window_of "$1")
    [ -n "$WINDOW" ] || return 0
    x_tool xwininfo -id "$WINDOW" 2>/dev/null | awk '/Map State: IsViewable/ { shown = 1 }
        /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /Width:/ { w = $NF } /Height:/ { h = $NF }
        END { if (shown && w > 1000) print w, h, x, y }'
}

question_up() {
    x_tool xwininfo -root -tree 2>/dev/null | grep -q '"Quit Zorv Console"'
}

TRY=1
while [ "$TRY" -le "$TRIES" ]; do
    taskset -c "$CPU" "$APP" "$SESSION" > "$WORK/app.log" 2>&1 &
    PID=$!

    DEADLINE=$(($(date +%s) + 120))
    GEOMETRY=""
    while [ -z "$GEOMETRY" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        sleep 0.1
        GEOMETRY=$(shown_window "$PID")
    done
    [ -n "$GEOMETRY" ] || fail "try $TRY: the console's window never showed"

    # A moment into the start-up load: up to 1.5 s after the window shows.
    sleep "$(awk -v seed="$TRY" 'BEGIN { srand (seed); printf "%.2f", rand() * 1.5 }')"
    GEOMETRY=$(shown_window "$PID")
    [ -n "$GEOMETRY" ] || fail "try $TRY: the console's window went before the close"
    set -- $GEOMETRY

    if [ "$WM" -eq 0 ] || [ $((TRY % 2)) -eq 0 ]; then
        # The close button at the right of the console's own title bar.
        HOW="click on the close button"
        x_tool xdotool mousemove $(($3 + $1 - 22)) $(($4 + 16)) click 1
    else
        HOW="window manager's close"
        x_tool xdotool key alt+F4
    fi

    OUTCOME=""
    DEADLINE=$(($(date +%s) + 90))
    while [ -z "$OUTCOME" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        if ! kill -0 "$PID" 2>/dev/null; then
            OUTCOME="quit"
        elif question_up; then
            OUTCOME="asked"
        else
            sleep 0.1
        fi
    done

    [ -n "$OUTCOME" ] || fail "try $TRY: the $HOW was lost (no question, the window still there 90 s later)"
    echo "app_close_during_load: try $TRY, $HOW: $OUTCOME"

    kill -KILL "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=0
    TRY=$((TRY + 1))
done

echo "app_close_during_load: passed ($TRIES of $TRIES closes taken)"
