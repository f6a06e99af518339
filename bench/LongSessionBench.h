#pragma once

#include <juce_core/juce_core.h>

/** The "long_session" scenario: the message thread's work in sessions far
    larger than usual (10,000 and 100,000 automation passes); prints one
    figure a line. */
void runLongSessionScenario();

/** The session files of "long_session" alone ("session_files"): save and
    load of 100,000 passes and of 10,000 stored sections. */
void runSessionFilesScenario();

/** Where "session_files" leaves a copy of each session it writes (to open
    in the application); none when empty. Set by --keep-sessions <folder>. */
extern juce::String keptSessionsFolder;
