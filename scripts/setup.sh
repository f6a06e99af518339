#!/bin/sh
# Installs what Zorv Console needs to build, run and test on Debian 12.
# Packages come from Debian's registry by name; nothing else is downloaded.
set -eu

PACKAGES="juce-modules-source g++ make cmake pkg-config ninja-build ccache
libgtest-dev xvfb xauth x11-utils x11-apps imagemagick jackd2 libjack-jackd2-dev
clang libclang-rt-14-dev llvm-14 coreutils"

# The MP3 decoder the console plays MP3 files with.
PACKAGES="$PACKAGES libmpg123-dev"

# libsoxr, the yardstick the downsample benchmark times the files' rate
# conversion against (the console itself does not use it).
PACKAGES="$PACKAGES libsoxr-dev"

# Text is drawn in DejaVu Sans, the default sans font: the same font on every
# machine keeps the interface tests' pictures alike.
PACKAGES="$PACKAGES fonts-dejavu-core"

# Clicks for the tests that drive the running application, and a window
# manager for the one that closes it as a desktop does.
PACKAGES="$PACKAGES xdotool openbox"

MISSING=""
for PACKAGE in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed"; then
        MISSING="$MISSING $PACKAGE"
    fi
done

if [ -z "$MISSING" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "Installing:$MISSING"
$SUDO apt-get update
# jackd2 asks about real-time priority; the default answer is fine.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $MISSING
