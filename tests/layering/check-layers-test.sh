#!/bin/sh
# The layering check against small planted trees: each case plants one file
# with one include beside the headers it may name, and expects the check
# to pass or to name the include.
#
#   sh tests/layering/check-layers-test.sh <path of scripts/check-layers.sh>
set -eu
CHECK="$1"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorv-layers-test-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

FAILED=0

# expect <passes|fails> <planted file below src/> <include line>
expect() {
    WANT="$1" FILE="$2" LINE="$3"
    rm -rf "$WORK/src"
    for HEADER in platform/Platform.h dsp/FastMath.h console/ConsoleProcessor.h \
                  automation/AutomationManager.h inserts/InsertTypes.h \
                  ui/controls/ConsoleColours.h ui/strips/StripComponentBase.h; do
        mkdir -p "$WORK/src/$(dirname "$HEADER")"
        : > "$WORK/src/$HEADER"
    done
    mkdir -p "$WORK/src/$(dirname "$FILE")"
    printf '%s\n' "$LINE" > "$WORK/src/$FILE"

    if OUT=$(sh "$CHECK" "$WORK" 2>&1); then GOT=passes; else GOT=fails; fi

    if [ "$GOT" != "$WANT" ]; then
        echo "FAIL: $FILE with '$LINE' $GOT, expected it $WANT:"
        echo "$OUT"
        FAILED=1
    elif [ "$GOT" = fails ] && ! printf '%s\n' "$OUT" | grep -q "^src/$FILE:1: "; then
        echo "FAIL: $FILE with '$LINE' failed without naming the include:"
        echo "$OUT"
        FAILED=1
    else
        echo "ok: $FILE with '$LINE' $GOT"
    fi
}

expect passes dsp/Stage.cpp         '#include "platform/Platform.h"'
expect passes dsp/Stage.cpp         '#include <platform/Platform.h>'
expect passes dsp/Stage.cpp         '#include "FastMath.h"'
expect passes ui/strips/Strip.cpp   '#include <ui/controls/ConsoleColours.h>'
expect fails  dsp/Stage.cpp         '#include "console/ConsoleProcessor.h"'
expect fails  dsp/Stage.cpp         '#include <console/ConsoleProcessor.h>'
expect fails  dsp/Stage.cpp         '#include "../console/ConsoleProcessor.h"'
expect fails  dsp/Stage.cpp         '  #  include   <console/ConsoleProcessor.h>'
expect fails  dsp/Stage.cpp         '#include <dsp/../console/ConsoleProcessor.h>'
expect fails  dsp/Stage.cpp         '#include "../dsp/FastMath.h"'
expect fails  automation/Lane.cpp   '#include <inserts/InsertTypes.h>'
expect fails  ui/controls/Knob.cpp  '#include "../strips/StripComponentBase.h"'
expect fails  ui/controls/Knob.cpp  '#include <ui/strips/StripComponentBase.h>'
expect fails  ui/strips/Strip.cpp   '#include "console/ConsoleProcessor.h"'
expect fails  editor/Editor.cpp     '#include <console/ConsoleProcessor.h>'
expect passes app/Window.cpp        '#include "console/ConsoleProcessor.h"'

exit "$FAILED"
