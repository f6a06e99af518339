/*
 * Starts the standalone console as a JUCE application run by ZorvConsoleApplication.
 */
#include "ZorvConsoleApplication.h"

// The macro supplies the process entry point that creates and runs it.
START_JUCE_APPLICATION (ZorvConsoleApplication)
