#!/bin/sh
# Quits the real application (SIGTERM) while a hosted plug-in holds its audio
# thread: one that takes a second for every block, quit as soon as the device
# plays it, and one that never comes back from a block. The console opens a
# session with the plug-in on the master and plays through a JACK server of
# its own (the dummy backend). Each time the application must be gone within
# 30 s, with exit status 0; the second says that it ended without closing its
# audio device. Then a session whose plug-in never comes back from its
# preparation: it opens, with the master's slot faulted (its report says
# so), and the application quits as promptly.
#
#   app_quit_slow_plugins.sh <application> <zorv_insert_session> <folder of the slow plug-ins>
set -eu

. "$(dirname "$0")/app_test_helpers.sh"

APP="$1"
WRITER="$2"
PLUGINS=$(cd "$3" && pwd)

if [ -z "${DISPLAY:-}" ]; then
    echo "app_quit_slow_plugins: needs an X display (run under xvfb-run)" >&2
    exit 1
fi

if ! command -v jackd > /dev/null || ! command -v jack_lsp > /dev/null; then
    echo "app_quit_slow_plugins: needs jackd and jack_lsp (Debian's jackd2)" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/zorv-quit-slow-XXXXXX)
# The ids stay 0 while nothing runs: "kill 0" would signal our own group.
PID=0
JACKD=0
trap 'if [ "$PID" -ne 0 ]; then kill -KILL "$PID" 2>/dev/null || true; fi
      if [ "$JACKD" -ne 0 ]; then kill "$JACKD" 2>/dev/null || true; wait "$JACKD" 2>/dev/null || true; fi
      rm -rf "$WORK"' EXIT

fail() {
    echo "app_quit_slow_plugins: $1" >&2
    cat "$WORK/app.log" >&2 2>/dev/null || true
    exit 1
}

export HOME="$WORK/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Documents" "$HOME/.vst3" "$XDG_CONFIG_HOME/Zorv"
# The user's VST3 folder: a session's plug-ins from there come back at once.
ln -s "$PLUGINS/Zorv Slow.vst3" "$HOME/.vst3/Zorv Slow.vst3"
ln -s "$PLUGINS/Zorv PrepareHang.vst3" "$HOME/.vst3/Zorv PrepareHang.vst3"

# A server of our own, the default of every process started here.
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1
export JACK_DEFAULT_SERVER="zorv-quit-slow-$$"
jackd -r -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$WORK/jackd.log" 2>&1 &
JACKD=$!

DEADLINE=$(($(date +%s) + 30))
until jack_lsp > /dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$DEADLINE" ] || ! kill -0 "$JACKD" 2>/dev/null; then
        cat "$WORK/jackd.log" >&2
        fail "jackd did not start"
    fi
    sleep 0.2
done

cat > "$XDG_CONFIG_HOME/Zorv/ZorvConsole_Standalone.settings" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot;/&gt;"/>
</PROPERTIES>
EOF

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Opens a session with the slow plug-in in <mode> (0: a second a block,
# 2: never back; with a third argument, the bundle the session names in its
# place), waits until the console's ports are on the server (and the
# command READY holds, when one is named) and <seconds> more, quits it and
# prints how long the quit took.
quit_with() {
    MODE="$1"
    SESSION="$WORK/slow-$MODE.zorv"
    "$WRITER" "$WORK/writer-home" "$SESSION" "$HOME/.vst3/Zorv Slow.vst3" "$MODE" ${3:+"$3"} > "$WORK/writer.log" 2>&1 \
        || { cat "$WORK/writer.log" >&2; fail "the session with the plug-in in mode $MODE was not written"; }

    "$APP" "$SESSION" > "$WORK/app.log" 2>&1 &
    PID=$!

    DEADLINE=$(($(date +%s) + 90))
    until jack_lsp 2>/dev/null | grep -v '^system:' | grep -q ':'; do
        kill -0 "$PID" 2>/dev/null || fail "the application ended at its start (mode $MODE)"
        [ "$(date +%s)" -lt "$DEADLINE" ] || fail "the console's device did not open on the server (mode $MODE)"
        sleep 0.2
    done

    # What must be so before the quit (READY names a command), then the wait.
    DEADLINE=$(($(date +%s) + 90))
    until ${READY:-true}; do
        kill -0 "$PID" 2>/dev/null || fail "the application ended before it was ready (mode $MODE)"
        [ "$(date +%s)" -lt "$DEADLINE" ] || fail "not ready within 90 s: $READY (mode $MODE)"
        sleep 0.2
    done

    sleep "$2"
    kill -0 "$PID" 2>/dev/null || fail "the application ended before it was asked to (mode $MODE)"

    START=$(now_ms)
    kill -TERM "$PID"
    wait_until_gone "$PID" 30 || fail "the application was still running 30 s after SIGTERM (mode $MODE)"
    wait "$PID" && STATUS=0 || STATUS=$?
    PID=0
    echo "app_quit_slow_plugins: mode $MODE, the quit took $(($(now_ms) - START)) ms"
    [ "$STATUS" -eq 0 ] || fail "the application exited with status $STATUS (mode $MODE)"
}

# The console's report, written every second, says when the session is on
# the desk: from then on the device plays the plug-in.
REPORTS="$HOME/Documents/Zorv/Diagnostics/StandaloneConsole"
session_opened() { grep -q "SESSION_LOADED" "$REPORTS"/*_diag.txt 2>/dev/null; }

rm -rf "$REPORTS"
READY=session_opened quit_with 0 1
rm -rf "$REPORTS"
READY=session_opened quit_with 2 2
grep -q "ends without closing its audio device" "$WORK/app.log" \
    || fail "no word of the plug-in that kept the audio thread"

# The session names the copy that never comes back from prepareToPlay: it
# opens with the master's slot marked, and the console quits.
rm -rf "$REPORTS"
opened_with_slot_marked() {
    grep -q "SESSION_LOADED" "$REPORTS"/*_diag.txt 2>/dev/null \
        && grep -q "PLUGIN_FAULTED a=200 b=1" "$REPORTS"/*_diag.txt 2>/dev/null
}
READY=opened_with_slot_marked quit_with 1 0 "$HOME/.vst3/Zorv PrepareHang.vst3"

echo "app_quit_slow_plugins: passed"
