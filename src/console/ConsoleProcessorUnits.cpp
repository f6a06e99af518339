/*
 * Sets the desk's two unit serials, the console character and the tape unit, and hands the result
 * to the stages. Rolling and applying happen under the audio hold. There the character is derived
 * and sent to the channel, bus, master and aux return sections, and the tape deck is prepared
 * again, so no block sees half a change. Unit files and the pinned unit give serials read from
 * JSON, where zero means "not given" and leaves that half as it is. Startup adoption only sets the
 * serials, because no audio runs yet.
 */
#include "ConsoleProcessor.h"
#include "session/DeskUnits.h"

/*  The desk's unit: rolling and applying serials while the audio runs (under
    the audio hold, since the stages read their tolerances every block), the
    hand-over of the console tolerances to the stages, unit files and the
    pinned unit.
*/

namespace
{
    // The two 16-bit parts of a serial go into the events, e.g. 0x12345678 gives 0x5678 from
    // lowBits and 0x1234 from nextBits.
    int lowBits (uint64_t serial) { return (int) (serial & 0xffff); }
    int nextBits (uint64_t serial) { return (int) ((serial >> 16) & 0xffff); }
}

void ConsoleProcessor::distributeUnitCharacter() noexcept
{
    for (int c = 0; c < ChannelSection::numChannels; ++c)
        channelSection.applyUnitCharacter (c, unitCharacter.getChannel (c));

    busSection.applyUnitCharacter (unitCharacter);

    // The master character goes to both the master and the aux return section.
    const auto& m = unitCharacter.master;
    masterSection.applyUnitCharacter (m);
    auxReturnSection.applyUnitCharacter (m);
}

void ConsoleProcessor::reprepareTapeMachine()
{
    // Until a sample rate is known the deck is not prepared.
    if (sampleRate > 0.0)
        tapeDeck.prepare (sampleRate);
}

// Both units are rolled and the tape serial is mirrored into the model before distribution and
// preparation, all inside one hold.
void ConsoleProcessor::rollNewUnit()
{
    beginAudioHold();
    unitCharacter.roll();
    tapeDeck.unit.roll();
    consoleModel.tapeSystem.serial = tapeDeck.unit.serial;
    distributeUnitCharacter();
    reprepareTapeMachine();
    endAudioHold();

    diagnosticsEvents.push (UNIT_ROLLED, lowBits (unitCharacter.serial), nextBits (unitCharacter.serial), 0.0f);
}

void ConsoleProcessor::applyUnitSerials (uint64_t consoleSerial, uint64_t tapeSerial)
{
    beginAudioHold();

    // A zero serial leaves that unit as it is, but distribution and preparation run in any case.
    if (consoleSerial != 0)
    {
        unitCharacter.serial = consoleSerial;
        unitCharacter.derive();
    }

    if (tapeSerial != 0)
    {
        tapeDeck.unit.setSerial (tapeSerial);
        consoleModel.tapeSystem.serial = tapeDeck.unit.serial;
    }

    distributeUnitCharacter();
    reprepareTapeMachine();
    endAudioHold();

    diagnosticsEvents.push (UNIT_APPLIED, lowBits (unitCharacter.serial), nextBits (unitCharacter.serial), 0.0f);
}

bool ConsoleProcessor::loadUnitFile (const juce::File& file)
{
    const auto unit = readUnitJson (file);

    if (! isUnitFileObject (unit))
        return false;

    const auto console = readUnitFileSerial (unit.getProperty ("consoleSerial", {}));
    const auto tape = readUnitFileSerial (unit.getProperty ("tapeSerial", {}));

    // A file naming neither serial is rejected and nothing changes.
    if (console == 0 && tape == 0)
        return false;

    applyUnitSerials (console, tape);
    return true;
}

bool ConsoleProcessor::saveUnitFile (const juce::File& file, const juce::String& name)
{
    const bool written = writeUnitFile (file, unitCharacter.serial, tapeDeck.unit.serial, name);
    // The event is pushed whether or not the write succeeded.
    diagnosticsEvents.push (UNIT_SAVED, lowBits (unitCharacter.serial), nextBits (unitCharacter.serial), 0.0f);
    return written;
}

bool ConsoleProcessor::pinCurrentUnit()
{
    return writePinnedUnitFile (unitCharacter.serial, tapeDeck.unit.serial, true);
}

namespace
{
    // Without requireUnitType any JSON object with a nonzero serial is enough; with it, the object
    // must also pass isUnitFileObject.
    bool recallFrom (ConsoleProcessor& engine, bool requireUnitType)
    {
        const auto pinned = readUnitJson (getPinnedUnitFile());

        if (! pinned.isObject() || (requireUnitType && ! isUnitFileObject (pinned)))
            return false;

        const auto console = readUnitFileSerial (pinned.getProperty ("consoleSerial", {}));
        const auto tape = readUnitFileSerial (pinned.getProperty ("tapeSerial", {}));

        if (console == 0 && tape == 0)
            return false;

        engine.applyUnitSerials (console, tape);
        return true;
    }
}

bool ConsoleProcessor::recallPinnedUnit()
{
    return recallFrom (*this, false);
}

bool ConsoleProcessor::recallPinnedUnitIfValid()
{
    return recallFrom (*this, true);
}

void ConsoleProcessor::adoptPinnedUnitAtStartup()
{
    if (! isPinnedUnitAdopted())
        return;

    const auto pinned = readUnitJson (getPinnedUnitFile());

    if (! isUnitFileObject (pinned))
        return;

    // No audio runs yet: the stages take the character at the first preparation.
    if (const auto console = readUnitFileSerial (pinned.getProperty ("consoleSerial", {})); console != 0)
    {
        unitCharacter.serial = console;
        unitCharacter.derive();
    }

    // The tape serial goes only into the model here; the deck's unit is not set in this call.
    if (const auto tape = readUnitFileSerial (pinned.getProperty ("tapeSerial", {})); tape != 0)
        consoleModel.tapeSystem.serial = tape;
}
