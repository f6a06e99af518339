#pragma once

#include "console/ConsoleProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

/** An engine as the standalone window sets it up, with the desk's serials
    pinned, prepared, with one file per entry on channels 0, 1, ... */
inline std::unique_ptr<ConsoleProcessor> sessionEngine (double rate, int blockSize, const std::vector<juce::File>& files)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    engine->getUnitCharacter().serial = 0x5EC0DE5A17E5CA1Eull;
    engine->getUnitCharacter().derive();
    engine->getConsoleModel().tapeSystem.serial = 0x7A9E5E41A1B0B0A5ull;
    engine->setStandaloneHost (true);
    engine->setPlayHead (&engine->getTransport());
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (rate, blockSize);

    for (size_t c = 0; c < files.size(); ++c)
        EXPECT_TRUE (engine->loadChannelFile ((int) c, files[c].getFullPathName(), -1)) << files[c].getFullPathName();

    return engine;
}
