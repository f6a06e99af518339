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
