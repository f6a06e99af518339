/*
 * Saves and loads a session as XML: a ZorvSession root holding the processor state as base64, plus
 * the transport's position and tempo. Saving checks the path first, then writes through a
 * temporary file. Loading stops playback and holds audio while the state and transport are
 * applied. Both clear sessionErrorText first, push a diagnostics event, and set currentSessionFile
 * only when they succeed.
 */
#include "../engine/ConsoleProcessor.h"
#include "../engine/Base64Block.h"

bool ConsoleProcessor::saveSession (const juce::File& file)
{
    sessionErrorText.clear();

    juce::MemoryBlock state;
    getStateInformation (state);

    juce::XmlElement root ("ZorvSession");
    root.createNewChildElement ("ConsoleState")->setAttribute ("data", state.toBase64Encoding());

    auto* transport = root.createNewChildElement ("Transport");
    transport->setAttribute ("position", playHead.position.load());
    transport->setAttribute ("bpm", playHead.bpm.load());

    bool ok = false;

    // The checks run in order, so only the first problem found is reported.
    if (file.getFullPathName().isEmpty())
        sessionErrorText = "No file was given.";
    else if (file.isDirectory())
        sessionErrorText = "\"" + file.getFullPathName() + "\" is a folder.";
    else if (! file.getParentDirectory().isDirectory())
        sessionErrorText = "The folder \"" + file.getParentDirectory().getFullPathName() + "\" does not exist.";
    else
    {
        // Write beside the target and move it into place, so that a failed
        // write never leaves a truncated session behind.
        juce::TemporaryFile temp (file);

        if (! root.writeTo (temp.getFile()))
            sessionErrorText = "\"" + file.getFullPathName() + "\" could not be written.";
        else if (! temp.overwriteTargetFileWithTemporary())
            sessionErrorText = "\"" + file.getFullPathName() + "\" could not be replaced.";
        else
            ok = true;
    }

    // Pushed for every attempt, failed ones included, with 1 or 0 telling which.
    diagnostics.push (SESSION_SAVED, ok ? 1 : 0, 0, 0.0f);

    if (ok)
        currentSessionFile = file;

    return ok;
}

bool ConsoleProcessor::loadSession (const juce::File& file)
{
    sessionErrorText.clear();

    auto root = juce::XmlDocument::parse (file);

    if (root == nullptr || ! root->hasTagName ("ZorvSession"))
    {
        sessionErrorText = "\"" + file.getFileName() + "\" is not a Zorv session.";
        diagnostics.push (SESSION_LOAD_FAILED, 0, 0, 0.0f);
        return false;
    }

    // Playback is stopped and audio held before any state is applied; endAudioHold below releases
    // the hold, with no return in between.
    playHead.playing = false;
    beginAudioHold();

    // A missing ConsoleState, or data that fails to decode, leaves the current state in place and
    // the load still succeeds.
    if (auto* consoleState = root->getChildByName ("ConsoleState"))
    {
        juce::MemoryBlock state;

        if (decodeBase64Block (consoleState->getStringAttribute ("data"), state))
            setStateInformation (state.getData(), (int) state.getSize());
    }

    if (auto* transport = root->getChildByName ("Transport"))
    {
        const auto position = transport->getDoubleAttribute ("position");
        const auto bpm = transport->getDoubleAttribute ("bpm", 120.0);
        // Non-finite values fall back to 0 and 120; otherwise position is floored at 0 and tempo
        // clamped to 20..999, so 1500 becomes 999.
        playHead.position = std::isfinite (position) ? juce::jmax (0.0, position) : 0.0;
        playHead.bpm = std::isfinite (bpm) ? juce::jlimit (20.0, 999.0, bpm) : 120.0;
    }

    endAudioHold();
    currentSessionFile = file;
    diagnostics.push (SESSION_LOADED, 0, 0, 0.0f);
    return true;
}

void ConsoleProcessor::adoptPinnedUnitAtStartup()
{
}
