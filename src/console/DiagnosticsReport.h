#pragma once

#include "engine/DiagnosticsEvents.h"

class ConsoleProcessor;

/** Where the reports get the facts that are not the engine's own: the wall
    clock, the local time zone and what the machine is. Every entry left null
    means the real one; tests put in fixed ones so that a report can be
    compared with a golden text.

    currentTimeMs may be called from the crash handler, so an injected one
    must not allocate or lock. The others are asked on the message thread
    only.
*/
struct DiagnosticsReportEnvironment
{
    /** Milliseconds since 1970-01-01 UTC. */
    juce::int64 (*currentTimeMs)() = nullptr;

    /** The local offset from UTC in seconds at that moment (east positive). */
    int (*utcOffsetSeconds) (juce::int64 timeMs) = nullptr;

    /** The processor's brand string (trimmed by the report). */
    juce::String (*processorName)() = nullptr;

    /** The operating system's name as the framework gives it. */
    juce::String (*operatingSystemName)() = nullptr;

    /** Last-modification time of the program's executable, milliseconds since 1970 UTC. */
    juce::int64 (*executableTimeMs)() = nullptr;

    /** The plug-in host running the process; empty when it is not a known host. */
    juce::String (*hostDescription)() = nullptr;
};

/** The environment in force, every entry filled in. */
const DiagnosticsReportEnvironment& getDiagnosticsReportEnvironment();

/** Puts in a test's environment (null entries mean the real ones); an
    all-null environment restores the real one. Message thread only, while no
    crash can be handled. */
void setDiagnosticsReportEnvironment (const DiagnosticsReportEnvironment& environment);

//==============================================================================
/** Documents/Zorv/Diagnostics/StandaloneConsole, created with its parents
    each time it is asked for (failures are not reported). */
juce::File getDiagnosticsFolder();

/** "ZorvConsoleStandalone_" + the instance index (0 when it is -1). */
juce::String diagnosticsFileBase (int instanceIndex);

/** Called once per engine at construction: copies the previous run's rolling
    report to "_diag_prev.txt" and makes the folder and the crash file names
    ready, so that the crash handler never has to build a path or a folder. */
void rotateRollingReport (int instanceIndex);

/** The local date and time now, 12-hour: the first line of every report of
    this run. */
juce::String diagnosticsRunStartText();

/** "13 Dec 2026 1:40:50pm" (12-hour) or "13 Dec 2026 13:40:50" (24-hour), for
    the moment timeMs seen from a zone utcOffsetSeconds east of UTC. */
juce::String formatDiagnosticsDateTime (juce::int64 timeMs, int utcOffsetSeconds, bool twelveHour);

/** "Z" for a zero offset, otherwise "+01:00", "-05:30". */
juce::String formatUtcOffset (int utcOffsetSeconds);

/** The first five lines of a report ("Run started:" to the empty line), with
    the writing time taken from the environment now. */
juce::String formatDiagnosticsReportHeader (const juce::String& runStartText, bool crash);

/** The report body: from the product line to "--- End ---", lines ending in
    LF. Lists the last 16384 events, oldest first. */
juce::String formatDiagnosticsReport (const DiagnosticsEventRing& ring, const juce::String& productName,
                                      const juce::String& version, double sampleRate, int blockSize);

/** Writes the engine's rolling report (only when events arrived and the text
    changed) or its crash report. Rolling reports are written on the message
    thread. An engine without an instance-table entry gets no crash report.
    Outside Windows the crash kind allocates nothing, takes no lock and
    creates no folder: it runs inside a signal handler there. */
void writeDiagnosticsReport (ConsoleProcessor& engine, bool crash);

/** The quit of a process that ends without destroying its engines (its
    message thread is held and cannot shut them down): logs CLEAN_EXIT in
    every live engine and writes its rolling report, leaving alone what the
    message thread's own reports keep. Any thread. */
void writeQuitReports();

/** Writes a crash report for every live engine. Installed as the
    application's crash handler by the standalone application only. Outside
    Windows the argument is the signal that ended the thread (0: none
    known): the report then names it, the thread, and the plug-in that was
    running on that thread (CrashContext). */
void crashHandler (void* signal);
