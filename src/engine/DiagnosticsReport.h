#pragma once

#include "DiagnosticsEvents.h"

class ConsoleProcessor;

/** Documents/Zorv/Diagnostics/StandaloneConsole, created with its parents
    each time it is asked for (failures are not reported). */
juce::File getDiagnosticsFolder();

/** "ZorvConsoleStandalone_" + the instance index (0 when it is -1). */
juce::String diagnosticsFileBase (int instanceIndex);

/** Copies the previous run's rolling report to "_diag_prev.txt". */
void rotateRollingReport (int instanceIndex);

/** The report body: from the product line to "--- End ---". */
juce::String formatDiagnosticsReport (const DiagnosticsEventRing& ring, const juce::String& productName,
                                      const juce::String& version, double sampleRate, int blockSize);

/** Writes the engine's rolling report (only when events arrived) or its
    crash report. */
void writeDiagnosticsReport (ConsoleProcessor& engine, bool crash);

/** Writes a crash report for every live engine. */
void crashHandler (void*);
