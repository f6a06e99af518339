#!/bin/sh
# Runs the whole suite (as ./scripts/test.sh does) beside what a user of the
# console has running: a JACK server of the default name and a console whose
# audio device is open on it. No test may reach that server or take the
# console's JACK client, and neither may disturb a test.
#
# Starts `jackd -d dummy` under the default server name (a default server
# that already runs is used instead, and left running) and the console on a
# virtual display of its own, with a temporary home whose settings choose
# JACK; waits until the console's client has its ports on the server; then
# runs ctest ZORV_TEST_ROUNDS times in a row, each with -j ZORV_JOBS, and
# after each round checks that the console still runs and its ports are
# still on the server. Stops what it started.
#
#   ZORV_JOBS          tests side by side (default: the number of cores)
#   ZORV_TEST_ROUNDS   rounds of the whole suite (default 3)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${ZORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"
ROUNDS="${ZORV_TEST_ROUNDS:-3}"
XVFB_SERVER_ARGS="-screen 0 1920x1080x24 -nolisten tcp -noreset"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

# The default server, reached as any JACK program of the user's would.
unset JACK_DEFAULT_SERVER
export JACK_NO_START_SERVER=1

CONSOLE_HOME=$(mktemp -d /tmp/zorv-beside-jack-XXXXXX)
JACKD_PID=""
CONSOLE_GROUP=""

clean_up() {
    if [ -n "$CONSOLE_GROUP" ]; then
        kill -TERM "-$CONSOLE_GROUP" 2>/dev/null || true
        sleep 1
        kill -KILL "-$CONSOLE_GROUP" 2>/dev/null || true
    fi
    if [ -n "$JACKD_PID" ]; then
        kill "$JACKD_PID" 2>/dev/null || true
        wait "$JACKD_PID" 2>/dev/null || true
    fi
    rm -rf "$CONSOLE_HOME"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

console_ports() {
    jack_lsp 2>/dev/null | grep '^JUCEJack:' || true
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    LIMIT="$1"
    shift
    WAITED=0
    until "$@"; do
        if [ "$WAITED" -ge "$LIMIT" ]; then
            return 1
        fi
        sleep 1
        WAITED=$((WAITED + 1))
    done
}

server_runs() { jack_lsp > /dev/null 2>&1; }
console_connected() { [ -n "$(console_ports)" ]; }

if server_runs; then
    echo "== beside-jack: using the JACK server already running under the default name"
else
    jackd -r -d dummy > "$CONSOLE_HOME/jackd.log" 2>&1 &
    JACKD_PID=$!
    if ! wait_for 20 server_runs; then
        echo "beside-jack: jackd did not start:" >&2
        cat "$CONSOLE_HOME/jackd.log" >&2
        exit 1
    fi
    echo "== beside-jack: started jackd -d dummy (pid $JACKD_PID) under the default name"
fi

# The console's settings (in its own home) open its device on the
# server's "system" ports.
mkdir -p "$CONSOLE_HOME/.config/Zorv"
cat > "$CONSOLE_HOME/.config/Zorv/ZorvConsole_Standalone.settings" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;JACK&quot; audioOutputDeviceName=&quot;system&quot;/&gt;"/>
</PROPERTIES>
EOF

# setsid: the console, its xvfb-run and its Xvfb form one process group,
# stopped together at the end.
HOME="$CONSOLE_HOME" XDG_CONFIG_HOME="$CONSOLE_HOME/.config" \
    setsid xvfb-run -a -s "$XVFB_SERVER_ARGS" "$BUILD_DIR/bin/ZorvConsole" \
    > "$CONSOLE_HOME/console.log" 2>&1 &
CONSOLE_GROUP=$!

if ! wait_for 60 console_connected; then
    echo "beside-jack: the console did not open its device on the default JACK server:" >&2
    cat "$CONSOLE_HOME/console.log" >&2
    exit 1
fi
echo "== beside-jack: console running (process group $CONSOLE_GROUP), its ports:"
console_ports
BEFORE=$(console_ports)

ROUND=1
while [ "$ROUND" -le "$ROUNDS" ]; do
    echo "== beside-jack: round $ROUND of $ROUNDS, ctest -j $JOBS"
    (cd "$BUILD_DIR" && xvfb-run -a -s "$XVFB_SERVER_ARGS" ctest --output-on-failure -j "$JOBS" --timeout 300)

    if ! kill -0 "$CONSOLE_GROUP" 2>/dev/null || [ "$(console_ports)" != "$BEFORE" ]; then
        echo "beside-jack: after round $ROUND the console or its JACK ports are gone; ports now:" >&2
        console_ports >&2
        cat "$CONSOLE_HOME/console.log" >&2
        exit 1
    fi
    ROUND=$((ROUND + 1))
done

echo "== beside-jack: $ROUNDS round(s) passed beside the default JACK server and a running console"
