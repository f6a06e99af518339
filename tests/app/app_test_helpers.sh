# Shell functions the tests of the running application share (sourced).

# Waits up to $2 seconds for the process $1 to end; fails if it is still
# running then.
wait_until_gone() {
    GONE_DEADLINE=$(($(date +%s) + $2))
    while [ "$(date +%s)" -lt "$GONE_DEADLINE" ]; do
        if ! kill -0 "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

# The id of a top-level window titled "Zorv Console" that the process $1
# made (its _NET_WM_PID), or nothing: tests that share a display see each
# other's consoles, and a signal meant for one's own would reach it before
# it can take it.
console_window_of() {
    for CANDIDATE in $(timeout -k 2 10 xwininfo -root -tree 2>/dev/null | awk '/"Zorv Console":/ { print $1 }'); do
        if timeout -k 2 10 xprop -id "$CANDIDATE" _NET_WM_PID 2>/dev/null | grep -q "= $1\$"; then
            echo "$CANDIDATE"
            return 0
        fi
    done
    return 0
}

# Every X tool the tests call is bounded in time.
x_tool() {
    timeout -k 2 10 "$@"
}

# Starts a virtual display of the test's own (the clicks land where they
# aim, whatever windows other tests open meanwhile) and makes it DISPLAY;
# its process id in XVFB. The server picks a free display number. Writes
# into $WORK; returns 1 (having shown the server's words) when it does not
# start.
start_own_display() {
    rm -f "$WORK/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3> "$WORK/display" > "$WORK/xvfb.log" 2>&1 &
    XVFB=$!
    OWN_DISPLAY_DEADLINE=$(($(date +%s) + 30))
    while [ ! -s "$WORK/display" ] && [ "$(date +%s)" -lt "$OWN_DISPLAY_DEADLINE" ]; do
        sleep 0.1
    done

    if [ ! -s "$WORK/display" ]; then
        cat "$WORK/xvfb.log" >&2
        return 1
    fi

    export DISPLAY=":$(head -n 1 "$WORK/display")"
}

# "<id> <width> <height> <x> <y>" of the top-level window with this title,
# or nothing. JUCE writes titles as UTF-8 text, which `xwininfo -name` does
# not match, so the window is looked up in the tree.
window_named() {
    x_tool xwininfo -root -tree 2>/dev/null \
        | awk -v title="\"$1\":" '$2 == title || index ($0, " " title " ") { print; exit }' \
        | sed -n 's/^ *\(0x[0-9a-f]*\) .*  \([0-9]*\)x\([0-9]*\)+\([-0-9]*\)+\([-0-9]*\)  .*/\1 \2 \3 \4 \5/p'
}

# Waits for the window with this title, at least this wide (the main window
# shows at a small size before it takes the console's).
wait_for_window() {
    WAIT_DEADLINE=$(($(date +%s) + 45))
    while [ "$(date +%s)" -lt "$WAIT_DEADLINE" ]; do
        FOUND=$(window_named "$1")
        if [ -n "$FOUND" ] && [ "$(echo "$FOUND" | cut -d' ' -f2)" -ge "${2:-0}" ]; then
            echo "$FOUND"
            return 0
        fi
        sleep 0.2
    done
    return 1
}

click() {
    x_tool xdotool mousemove "$1" "$2" click 1
}
