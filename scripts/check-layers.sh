#!/bin/sh
# Checks that the source folders stay layered: an include in src/ may name a
# header of its own folder or of a folder below it, never one above it, nor
# one of a sibling at the same level. Quoted and angled includes are read
# alike, and headers are found by their basename, which is unique in the
# tree: an include that reaches another folder relative to the including
# file ("../console/ConsoleProcessor.h"), which the layers' include roots
# cannot stop, is caught here, as is any include that names a parent
# folder. The build holds the layers too
# (cmake/ZorvLayers.cmake): this check names every offender at once. The
# interface (src/ui, src/editor) may not include the engine object's header
# (console/ConsoleProcessor.h) at all: it reaches the engine through
# ConsoleSurface.
#
#   sh scripts/check-layers.sh [<checkout root>]
#
# Prints each include that reaches up or sideways; exits 1 if there is one.
set -eu
ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$ROOT"

# The folders from the bottom up: a folder may include from a lower level.
# Folders on one line are siblings: neither includes the other.
LAYERS='
juce platform
dsp
engine
files
automation inserts
session
console
ui/controls
ui/dialogs
ui/plugins
ui/strips
ui/panels ui/arrangement
ui
editor
app tools
'

find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort > "${TMPDIR:-/tmp}/zorv-layers-files.$$"
grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' $(cat "${TMPDIR:-/tmp}/zorv-layers-files.$$") /dev/null \
    > "${TMPDIR:-/tmp}/zorv-layers-includes.$$" || true

STATUS=0
awk -v layers="$LAYERS" -v filelist="${TMPDIR:-/tmp}/zorv-layers-files.$$" '
    function folderOf(path,    p, best, f) {
        # The longest layer folder the path lies in, below src/.
        p = substr(path, 5)
        best = ""
        for (f in level)
            if (index(p, f "/") == 1 && length(f) > length(best))
                best = f
        return best
    }
    BEGIN {
        n = split(layers, lines, "\n")
        rank = 0
        for (i = 1; i <= n; ++i) {
            if (lines[i] ~ /^[[:space:]]*$/) continue
            ++rank
            m = split(lines[i], names, " ")
            for (j = 1; j <= m; ++j) level[names[j]] = rank
        }
        while ((getline path < filelist) > 0) {
            base = path; sub(/.*\//, "", base)
            header[base] = path
            if (folderOf(path) == "") { print "not in any layer: " path; unlayered = 1 }
        }
    }
    {
        # file:line:#include "name" or file:line:#include <name>
        split($0, parts, ":")
        file = parts[1]; line = parts[2]
        name = $0; sub(/^[^"<]*["<]/, "", name); sub(/[">].*$/, "", name)
        base = name; sub(/.*\//, "", base)
        if (name ~ /(^|\/)\.\.(\/|$)/)
            { printf "%s:%s: %s names a parent folder: name the header from its layer\n", file, line, name; bad = 1; next }
        if (!(base in header)) next
        from = folderOf(file); to = folderOf(header[base])
        if (from == to) next
        if (level[to] > level[from])
            { printf "%s:%s: %s (%s) reaches up to %s\n", file, line, name, from, to; bad = 1 }
        else if (level[to] == level[from])
            { printf "%s:%s: %s (%s) reaches sideways to %s\n", file, line, name, from, to; bad = 1 }
    }
    END { exit (bad || unlayered) ? 1 : 0 }
' "${TMPDIR:-/tmp}/zorv-layers-includes.$$" || STATUS=1

# The interface reaches the engine through its surface (ConsoleSurface): no
# file of it includes the engine object's own header.
if grep '^src/\(ui\|editor\)/' "${TMPDIR:-/tmp}/zorv-layers-includes.$$" \
    | grep '["</]ConsoleProcessor\.h[">]' \
    | awk '{ split($0, parts, ":"); name = $0; sub(/^[^"<]*["<]/, "", name); sub(/[">].*$/, "", name)
             printf "%s:%s: %s: the interface reaches the engine through ConsoleSurface\n", parts[1], parts[2], name }' \
    | grep .; then
    STATUS=1
fi

rm -f "${TMPDIR:-/tmp}/zorv-layers-files.$$" "${TMPDIR:-/tmp}/zorv-layers-includes.$$"
[ "$STATUS" -eq 0 ] && echo "layers: every include in src/ reaches down or within its folder"
exit "$STATUS"
