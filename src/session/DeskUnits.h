#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/*  Desk units: a console serial and a tape serial, kept in JSON unit files.

    A saved unit file holds "ZorvFileType" ("Zorv Console Unit"),
    "consoleSerial", "tapeSerial", "tolEngineVer" (1) and "name"; the pinned
    unit, the desk adopted at every start, holds the same serials,
    "tolEngineVer" and "autoAdopt" instead of "name". Serials are written as
    the signed decimal of their 64 bits, so a serial with its top bit set is
    written with a leading "-". Files are written with "\r\n" line ends
    through a temporary file beside the target. Message thread.
*/

/** The text every unit file names itself with. */
extern const char* const unitFileType;

/** A serial as 16 upper-case hexadecimal digits, zero-padded. */
juce::String toHexSerial (uint64_t serial);

/** A serial as a unit file stores it: the signed decimal of its bits. */
juce::String toUnitFileSerial (uint64_t serial);

/** A unit file's serial property (a string or a number) read the way the C
    library's atoll reads text: leading blanks, an optional sign, the digits
    up to the first other character (none: 0; beyond the 64-bit range: the
    nearest end of it), taken as the serial's bits. Missing: 0. */
uint64_t readUnitFileSerial (const juce::var& property);

/** The pinned-unit file: application data / "ZorvAudio" / "ConsoleDefaultUnit.json". */
juce::File getPinnedUnitFile();

/** Documents / "Zorv Units" / "Console", created when missing. */
juce::File getUnitsFolder();

/** "Zorv Console Unit - <hex console serial>.json". */
juce::String defaultUnitFileName (uint64_t consoleSerial);

/** The file as a JSON object; a void var when it is not a file, not JSON or
    not an object. */
juce::var readUnitJson (const juce::File& file);

/** The object names itself a console unit. */
bool isUnitFileObject (const juce::var& object);

/** The pinned-unit file is an object with a non-zero serial whose
    "autoAdopt" is true (missing counts as true). Its file type is not
    looked at. */
bool isPinnedUnitAdopted();

/** The pinned-unit file is an object with a non-zero serial. */
bool hasPinnedUnit();

/** Turns the pinned unit's adoption off, keeping its serials; creates no
    file when there is none. */
void setNewUnitEachLaunch();

/** Writes a pinned-unit file (creating its folder). True when written. */
bool writePinnedUnitFile (uint64_t consoleSerial, uint64_t tapeSerial, bool autoAdopt);

/** Writes a saved unit file. True when written. */
bool writeUnitFile (const juce::File& file, uint64_t consoleSerial, uint64_t tapeSerial, const juce::String& name);
