#!/bin/sh
# Ends the real application the ways a desktop ends it besides SIGTERM:
# SIGHUP (a closed terminal, a logout) and the loss of its X display (the X
# server ended). SIGHUP quits it as SIGTERM does: with nothing under way it
# ends with status 0 and its clean exit logged, and in the middle of a
# render the render is cancelled and leaves no partial file. A lost display
# in the middle of a render ends the application too, by itself (not by a
# signal), and leaves no partial file either. Each case runs on a virtual
# display of its own (Xvfb) and clicks with xdotool.
#
#   app_signals.sh <application> [<folder for screenshots>]
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"
OUT_DIR="${2:-$(dirname "$APP")}"

if ! command -v xdotool > /dev/null; then
    echo "app_signals: needs xdotool (scripts/setup.sh installs it)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-signals-XXXXXX)
# The ids stay 0 while nothing runs: "kill 0" would signal our own group.
PID=0
XVFB=0
trap 'if [ "$PID" -ne 0 ]; then kill -KILL "$PID" 2>/dev/null || true; fi
      if [ "$XVFB" -ne 0 ]; then kill "$XVFB" 2>/dev/null || true; fi
      rm -rf "$WORK"' EXIT

export JACK_NO_START_SERVER=1   # never race other tests to start a JACK server
export JACK_DEFAULT_SERVER="zorv-signals-$$-none"

fail() {
    echo "app_signals: $1" >&2
    x_tool import -window root "$OUT_DIR/app_signals_failure.png" 2>/dev/null || true
    cat "$WORK/app.log" >&2 2>/dev/null || true
    exit 1
}

start_display() {
    start_own_display || fail "Xvfb did not start"
}

stop_display() {
    kill "$XVFB" 2>/dev/null || true
    wait "$XVFB" 2>/dev/null || true
    XVFB=0
}

# Little-endian binary numbers, for the WAV header below.
le16() {
    printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $((($1 >> 8) & 255)))"
}

le32() {
    le16 $(($1 & 65535))
    le16 $((($1 >> 16) & 65535))
}

# An hour of 8-bit noise at 8 kHz: a render of it runs for long enough to
# be interrupted, from a file of 29 MB.
LONG_WAV="$WORK/hour.wav"
DATA_BYTES=$((8000 * 3600))
{
    printf 'RIFF'; le32 $((36 + DATA_BYTES)); printf 'WAVEfmt '
    le32 16; le16 1; le16 1; le32 8000; le32 8000; le16 1; le16 8
    printf 'data'; le32 "$DATA_BYTES"
    head -c "$DATA_BYTES" /dev/urandom
} > "$LONG_WAV"

# Starts the application on a session that plays the long file.
start_app() {
    export HOME="$WORK/home-$1"
    export XDG_CONFIG_HOME="$HOME/.config"
    mkdir -p "$HOME/Documents" "$HOME/Desktop"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<ZorvSession version="1.0"><ChannelFiles><Channel index="0" path="%s" channelInPair="0"/></ChannelFiles></ZorvSession>\n' \
        "$LONG_WAV" > "$WORK/song-$1.zorv"

    "$APP" "$WORK/song-$1.zorv" > "$WORK/app.log" 2>&1 &
    PID=$!
    wait_for_window "Zorv Console" 1280 > /dev/null || fail "$1: no window named 'Zorv Console' appeared"
}

# Renders the master out to the Desktop: "Master Out", "WAV 24-bit", then
# the chooser's offered name; returns once the render's partial file is there.
start_render() {
    FIRST=""
    DEADLINE=$(($(date +%s) + 45))
    while [ -z "$FIRST" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        set -- $(wait_for_window "Zorv Console" 1280) || fail "the window 'Zorv Console' went"
        WIDTH=$2 HEIGHT=$3 X=$4 Y=$5

        # The console (1280 x 960) sits in the window's frame; "Master Out"
        # is in its header row, 7 px from its top.
        BORDER=$(((WIDTH - 1280) / 2))
        LEFT=$((X + BORDER))
        TOP=$((Y + HEIGHT - BORDER - 960))
        click $((LEFT + 872)) $((TOP + 18))
        sleep 0.5
        FIRST=$(window_named "Render Format")
    done

    [ -n "$FIRST" ] || fail "the render's format dialog never opened"

    # "WAV 24-bit", 146 px below the format dialog's top edge. On a loaded
    # machine the dialog may be mapped before it is placed or able to take
    # a click: the click is made again, at where the dialog is now, until
    # the chooser opens.
    CHOOSER=""
    DEADLINE=$(($(date +%s) + 45))
    while [ -z "$CHOOSER" ] && [ "$(date +%s)" -lt "$DEADLINE" ]; do
        FORMAT=$(window_named "Render Format")
        if [ -n "$FORMAT" ]; then
            set -- $FORMAT
            click $(($4 + $2 / 2)) $(($5 + 146))
        fi
        sleep 0.5
        CHOOSER=$(window_named "Save Render Output")
    done

    [ -n "$CHOOSER" ] || fail "the render's chooser never opened"

    # Return takes the offered name once the chooser has the keyboard: it
    # is pressed again while the chooser is still open.
    DEADLINE=$(($(date +%s) + 45))
    while [ "$(date +%s)" -lt "$DEADLINE" ]; do
        if ls "$HOME/Desktop/"*.zorv-partial > /dev/null 2>&1 || ls "$HOME/Desktop/".*.zorv-partial > /dev/null 2>&1; then
            return 0
        fi
        if [ -n "$(window_named "Save Render Output")" ]; then
            sleep 0.5
            x_tool xdotool key Return
        fi
        sleep 0.1
    done

    fail "no render under way (no partial file on the Desktop)"
}

# Waits for the application to end; its exit status in STATUS.
wait_for_end() {
    wait_until_gone "$PID" 30 || fail "$1: the application did not end"
    wait "$PID" && STATUS=0 || STATUS=$?
    PID=0
}

no_render_left() {
    if ls -a "$HOME/Desktop" | grep -q 'zorv-partial'; then
        fail "$1: the render's partial file was left: $(ls -a "$HOME/Desktop" | tr '\n' ' ')"
    fi
    if [ -e "$HOME/Desktop/MasterOut.wav" ]; then
        fail "$1: the interrupted render left a finished file"
    fi
}

REPORT_NAME="Documents/Zorv/Diagnostics/StandaloneConsole/ZorvConsoleStandalone_0_diag.txt"

# 1. SIGHUP with nothing under way: quits as SIGTERM does.
start_display
start_app hup-idle
sleep 1
kill -HUP "$PID"
wait_for_end "SIGHUP"
[ "$STATUS" -eq 0 ] || fail "SIGHUP: the application ended with status $STATUS"
grep -q CLEAN_EXIT "$HOME/$REPORT_NAME" || fail "SIGHUP: no CLEAN_EXIT in the report"
echo "app_signals: SIGHUP quits with status 0"

# 2. SIGHUP in the middle of a render: the render is cancelled and removed.
start_app hup-render
start_render
x_tool import -window root "$OUT_DIR/app_signals_render.png" 2>/dev/null || true
kill -HUP "$PID"
wait_for_end "SIGHUP during a render"
[ "$STATUS" -eq 0 ] || fail "SIGHUP during a render: the application ended with status $STATUS"
no_render_left "SIGHUP during a render"
echo "app_signals: SIGHUP during a render quits with status 0 and no partial file"
stop_display

# 3. The X server ends in the middle of a render.
start_display
start_app display-render
start_render
stop_display
wait_for_end "the display lost during a render"
[ "$STATUS" -lt 128 ] || fail "the display lost during a render: the application was killed (status $STATUS)"
no_render_left "the display lost during a render"
grep -q "connection to the X display was lost" "$WORK/app.log" || fail "the display lost: nothing said on standard error"
echo "app_signals: a lost display during a render ends the application (status $STATUS) with no partial file"

echo "app_signals: passed"
