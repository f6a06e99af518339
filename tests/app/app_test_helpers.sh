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

# Starts an X display of the test's own (Xvfb, which picks a free display
# number itself) and points DISPLAY at it; $1 is the test's work folder, $2
# its name for messages. Sets XVFB to the server's process id, for the
# caller's trap to end it. On a display shared with other tests a window
# they map later lies over ours: clicks land on theirs, and a capture of
# ours shows theirs.
start_own_display() {
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3> "$1/display" > "$1/xvfb.log" 2>&1 &
    XVFB=$!
    DISPLAY_DEADLINE=$(($(date +%s) + 30))
    while [ ! -s "$1/display" ] && [ "$(date +%s)" -lt "$DISPLAY_DEADLINE" ]; do
        sleep 0.1
    done

    if [ ! -s "$1/display" ]; then
        echo "$2: Xvfb did not start" >&2
        cat "$1/xvfb.log" >&2
        return 1
    fi

    DISPLAY=":$(head -n 1 "$1/display")"
    export DISPLAY
}
