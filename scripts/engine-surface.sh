#!/bin/sh
# Lists what the interface (src/ui, src/editor) reaches of the engine, one
# member a line as Class::member, then the count for each class and in all:
# the members of the engine object (ConsoleProcessor) it still names, the
# members of its surface of the engine (ConsoleSurface, with the insert
# slots' InsertSurface, the automation's AutomationSurface and the
# arrangement's ArrangementSurface) it calls, and the fields of what the
# surfaces hand out (the changes it reports, the transport snapshot, the
# meters, the arrangement's view, a channel's file and the desk's model,
# ConsoleModel with its strip records) it reads, and the
# members of the engine's own objects behind the engine object (the
# automation store, the arrangement, the play head and the meters) it
# reaches, whichever way it came by them.
#
#   sh scripts/engine-surface.sh [<build dir>]
#
# The compiler does the counting: every source of the interface is compiled
# (syntax only, with the build's own flags, taken from its ninja file)
# against a copy of those headers in which all of each class or struct is
# private, and each "is private within this context" it reports for a file
# of the interface names one member. Members the engine inherits from JUCE
# (getParameters, addListener, ...) are not counted, nor the members of an
# object the interface reaches through a counted member of the engine that
# is not counted itself (diagnostics, ...): the member itself is. Needs a
# configured build (./scripts/build.sh configures ./build).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${1:-$ROOT/build}"
JOBS="${ZORV_JOBS:-$(nproc)}"

WORK=$(mktemp -d /tmp/zorv-surface-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# The headers of the console, the engine's parts and the automation, with
# every access section of the counted classes' own bodies (the specifiers
# at the start of a line) made private and each counted struct's body
# opened private. Another header of these folders that includes one by its
# bare name finds this copy too.
CLASSES="ConsoleProcessor ConsoleSurface InsertSurface AutomationSurface ArrangementSurface AutomationManager ArrangementModel StandalonePlayHead"
STRUCTS="ConsoleChanges TransportSnapshot MeterReadings ArrangementView ArrangementSectionView ChannelFileInfo ConsoleModel ChannelModel BusModel MasterModel AuxReturnModel TapeSystemModel SendModel InsertSlotInfo InsertSlot MeterSnapshot"
HEADERS="console engine automation"
for folder in $HEADERS; do
    mkdir -p "$WORK/include/$folder"
    cp "$ROOT"/src/$folder/*.h "$WORK/include/$folder/"
done
for class in $CLASSES; do
    for header in "$WORK"/include/*/*.h; do
        sed -i -e "/^class $class\\b[^;]*\$/,/^};/ s/^\\(public\\|protected\\):/private:/" "$header"
    done
done
for struct in $STRUCTS; do
    for header in "$WORK"/include/*/*.h; do
        sed -i -e "/^struct $struct\$/,/^{/ s/^{\$/{ private:/" "$header"
    done
done
COUNTED=$(echo $CLASSES $STRUCTS | tr ' ' '|')

# One syntax-only command per interface source, from the build's commands,
# pointed at this checkout's sources (the build may be another checkout's).
BUILT_FROM=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
ninja -C "$BUILD_DIR" -t commands | sed "s|$BUILT_FROM/|$ROOT/|g" > "$WORK/commands"
grep -E -- "-c [^ ]*/src/(ui|editor)/[^ ]*\.cpp\$" "$WORK/commands" \
    | sed -e 's/^.*ccache //' -e 's/ -o [^ ]*//' -e 's/ -MD//' -e 's/ -MT [^ ]*//' -e 's/ -MF [^ ]*//' \
          -e "s| -I| -I$WORK/include -I|" -e 's/$/ -fsyntax-only -fmax-errors=0/' \
    | sort -u > "$WORK/syntax"

if [ ! -s "$WORK/syntax" ]; then
    echo "no interface sources found in $BUILD_DIR's commands" >&2
    exit 2
fi

# Each command in a script of its own, so that its quoting stays the shell's.
mkdir "$WORK/run"
split -l 1 -a 3 "$WORK/syntax" "$WORK/run/command-"

# The private-access errors whose place is a file of the interface.
ls "$WORK"/run/command-* | xargs -P "$JOBS" -n 1 sh -c 'sh "$0" 2>&1 || true' > "$WORK/errors"
grep -E "/src/(ui|editor)/[^:]*:[0-9]+:[0-9]+: error: .* is private within this context" "$WORK/errors" \
    | sed -E "s/.*error: '([^']*)' is private.*/\1/" \
    | sed -E "s/^.*\\b($COUNTED)::(~?[A-Za-z_][A-Za-z_0-9]*).*\$/\\1::\\2/" \
    | sort -u > "$WORK/members"

cat "$WORK/members"
for class in $CLASSES $STRUCTS; do
    count=$(grep -c "^$class::" "$WORK/members" || true)
    [ "$count" -eq 0 ] || echo "$class: $count"
done
echo "members: $(wc -l < "$WORK/members")"
