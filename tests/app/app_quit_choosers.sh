#!/bin/sh
# Quits the real application while one of its file choosers is open: "Save
# As" (then SIGTERM) and the master render's "Save Render Output" (then
# SIGINT). With no native dialog on the machine, the chooser is the
# framework's own dialog box; the application must still end at once with
# exit status 0, its clean exit logged, and nothing reported by the C library
# (an invalid free in the framework's shutdown ended it before). It runs on
# a virtual display of its own (Xvfb) and clicks with xdotool.
#
#   app_quit_choosers.sh <application> [<folder for screenshots>]
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"
OUT_DIR="${2:-$(dirname "$APP")}"

if ! command -v xdotool > /dev/null; then
    echo "app_quit_choosers: needs xdotool (scripts/setup.sh installs it)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-quit-choosers-XXXXXX)
# The ids stay 0 while nothing runs: "kill 0" would signal our own group.
PID=0
XVFB=0
trap 'if [ "$PID" -ne 0 ]; then kill -KILL "$PID" 2>/dev/null || true; fi
      if [ "$XVFB" -ne 0 ]; then kill "$XVFB" 2>/dev/null || true; fi
      rm -rf "$WORK"' EXIT

start_own_display || { echo "app_quit_choosers: Xvfb did not start" >&2; exit 1; }

export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
export JACK_DEFAULT_SERVER="zorv-quit-choosers-$$-none"

fail() {
    echo "app_quit_choosers: $1" >&2
    x_tool import -window root "$OUT_DIR/app_quit_choosers_failure.png" 2>/dev/null || true
    cat "$WORK/app.log" >&2 2>/dev/null || true
    exit 1
}

# One run: start the application, open a chooser by clicking, send the
# signal, check how it ended.
run_case() {
    NAME="$1"        # the chooser's title
    SIGNAL="$2"

    export HOME="$WORK/home-$SIGNAL"
    export XDG_CONFIG_HOME="$HOME/.config"
    mkdir -p "$HOME/Documents" "$HOME/Desktop"

    # A session with one file: a render of a desk with nothing to play
    # says so before any dialog.
    FIXTURE="$(cd "$(dirname "$0")/../fixtures" && pwd)/whole-console-reference.wav"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<ZorvSession version="1.0"><ChannelFiles><Channel index="0" path="%s" channelInPair="0"/></ChannelFiles></ZorvSession>\n' \
        "$FIXTURE" > "$WORK/song-$SIGNAL.zorv"

    "$APP" "$WORK/song-$SIGNAL.zorv" > "$WORK/app.log" 2>&1 &
    PID=$!

    wait_for_window "Zorv Console" 1280 > /dev/null || fail "no window named 'Zorv Console' appeared"

    # The editor is built, and the window placed, a moment after the window
    # shows: click until the first dialog is up, finding the window anew
    # each time.
    FIRST=""
    DEADLINE=$(($(date +%s) + 45))
    while [ -z "$FIRST" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        set -- $(wait_for_window "Zorv Console" 1280) || fail "the window 'Zorv Console' went"
        WIDTH=$2 HEIGHT=$3 X=$4 Y=$5

        # The console (1280 x 960) sits in the window's frame: the same
        # border on the left, right and bottom, the title bar above. Its
        # header row is 7 px from its top and 22 px high.
        BORDER=$(((WIDTH - 1280) / 2))
        LEFT=$((X + BORDER))
        TOP=$((Y + HEIGHT - BORDER - 960))
        ROW=$((TOP + 18))

        case "$NAME" in
            "Save Zorv Session")
                # "Save As", the fourth of the session buttons at the header's right.
                click $((LEFT + 1050)) "$ROW"
                sleep 0.5
                FIRST=$(window_named "Save Zorv Session") ;;
            "Save Render Output")
                # "Master Out", left of the session buttons.
                click $((LEFT + 872)) "$ROW"
                sleep 0.5
                FIRST=$(window_named "Render Format") ;;
        esac
    done

    [ -n "$FIRST" ] || fail "the first dialog towards '$NAME' never opened"

    if [ "$NAME" = "Save Render Output" ]; then
        # "WAV 24-bit", the second format button, 146 px below the format
        # dialog's top edge (its title bar and the panel's rows above it).
        set -- $FIRST
        click $(($4 + $2 / 2)) $(($5 + 146))
        wait_for_window "$NAME" > /dev/null || fail "the chooser '$NAME' never opened"
    fi

    x_tool import -window root "$OUT_DIR/app_quit_choosers_$SIGNAL.png" 2>/dev/null || true
    kill -"$SIGNAL" "$PID"
    wait_until_gone "$PID" 20 || fail "quitting with '$NAME' open (SIG$SIGNAL) never ended"

    wait "$PID" && STATUS=0 || STATUS=$?
    PID=0

    if [ "$STATUS" -ne 0 ]; then
        fail "quitting with '$NAME' open (SIG$SIGNAL) ended with status $STATUS"
    fi

    if grep -q 'free()\|double free\|corrupted' "$WORK/app.log"; then
        fail "quitting with '$NAME' open (SIG$SIGNAL): the C library reported a fault"
    fi

    REPORT="$HOME/Documents/Zorv/Diagnostics/StandaloneConsole/ZorvConsoleStandalone_0_diag.txt"
    grep -q CLEAN_EXIT "$REPORT" || fail "quitting with '$NAME' open (SIG$SIGNAL): no CLEAN_EXIT in the report"

    echo "app_quit_choosers: quit with '$NAME' open (SIG$SIGNAL): exit status 0"
}

run_case "Save Zorv Session" TERM
run_case "Save Render Output" INT

echo "app_quit_choosers: passed"
