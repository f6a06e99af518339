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
