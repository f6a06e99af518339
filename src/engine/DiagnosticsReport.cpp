/*
 * Writes text reports of an engine's diagnostics ring into one folder under the user's documents.
 * Each file is named from the instance index. A rolling report is rewritten only when the event
 * count and the text have both changed since the last write. rotateRollingReport keeps one earlier
 * copy beside it. The crash path writes a separate file for each live engine, skipping those
 * checks.
 */
#include "DiagnosticsReport.h"

#include "ConsoleProcessor.h"
#include "../platform/Platform.h"

juce::File getDiagnosticsFolder()
{
    auto folder = Platform::getKnownFolder (Platform::KnownFolder::documents)
                      .getChildFile ("Zorv")
                      .getChildFile ("Diagnostics")
                      .getChildFile ("StandaloneConsole");
    folder.createDirectory();
    return folder;
}

juce::String diagnosticsFileBase (int instanceIndex)
{
    // A negative index such as -1 maps to 0, so it shares instance 0's files.
    return "ZorvConsoleStandalone_" + juce::String (instanceIndex < 0 ? 0 : instanceIndex);
}

void rotateRollingReport (int instanceIndex)
{
    const auto folder = getDiagnosticsFolder();
    const auto base = diagnosticsFileBase (instanceIndex);
    const auto current = folder.getChildFile (base + "_diag.txt");

    // With no earlier report there is nothing to keep, and the old "_prev" file is left alone.
    if (current.existsAsFile())
    {
        const auto previous = folder.getChildFile (base + "_diag_prev.txt");
        // Removed first, so the copy that follows is the only content the "_prev" file then holds.
        previous.deleteFile();
        current.copyFileTo (previous);
    }
}

juce::String formatDiagnosticsReport (const DiagnosticsEventRing& ring, const juce::String& productName,
                                      const juce::String& version, double, int)
{
    juce::String text;
    text << "=== " << productName << " Diagnostics ===\n"
         << "Version: " << version << "\n"
         << "Total events: " << (int) ring.totalCount.load() << "\n"
         << "--- Event Log ---\n"
         << "--- End ---\n";
    return text;
}

void writeDiagnosticsReport (ConsoleProcessor& engine, bool crash)
{
    const auto total = (int) engine.diagnostics.totalCount.load();

    // A rolling write is skipped when no event arrived since the last one; a crash write always
    // proceeds.
    if (! crash && total == engine.countAtLastReport)
        return;

    engine.countAtLastReport = total;
    const auto text = formatDiagnosticsReport (engine.diagnostics, "Zorv Console Standalone", "1.0",
                                               engine.sampleRate, engine.blockSize);

    if (! crash)
    {
        // Even with new events, an identical text is not written again.
        if (text == engine.lastReportText)
            return;

        engine.lastReportText = text;
    }

    const auto file = getDiagnosticsFolder().getChildFile (diagnosticsFileBase (engine.instanceIndex)
                                                           + (crash ? "_CRASH.txt" : "_diag.txt"));
    // Written as UTF-8 without a byte-order mark, with CRLF line endings.
    file.replaceWithText (text, false, false, "\r\n");
}

void crashHandler (void*)
{
    // Each entry is loaded atomically; empty (null) entries are skipped.
    for (auto& entry : processorInstanceTable)
        if (auto* engine = entry.load())
            writeDiagnosticsReport (*engine, true);
}
