#pragma once

#include <juce_core/juce_core.h>

/** "mp3_files": a 5- and a 60-minute stereo MP3 attached as the console
    attaches them (mp3_attach.*), and the blocks of an MP3's last seconds
    with random bytes after its frames against the same file without them
    (mp3_tail.*). Writes its files into the folder. */
void runMp3FilesScenario (const juce::File& folder);

/** zorv_file_bench: every compressed format's attach and first read after a
    locate, then the mp3_files figures; audio files named as arguments are
    measured first. */
int runFileAttachBench (int argc, char** argv);
