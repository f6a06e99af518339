#pragma once

#include "console/ConsoleProcessor.h"

#include <gtest/gtest.h>

#include <thread>

/** Renders the session's `target` (`index`: the bus or the channel) at the
    engine's rate into a 32-bit float WAV at `output`, on a thread of its
    own as the window does, and reads it back; empty if the render failed. */
inline juce::AudioBuffer<float> renderedOutput (ConsoleProcessor& engine, RenderTarget target, int index, const juce::File& output)
{
    bool rendered = false;
    std::thread ([&]
    {
        rendered = engine.renderToFile (target, index, RenderFormat { 2, 0.0 }, output, engine.getPreparedSampleRate(), {});
    }).join();

    EXPECT_TRUE (rendered) << engine.getLastRenderStatistics().failureText;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (rendered ? formats.createReaderFor (output) : nullptr);
    juce::AudioBuffer<float> written (2, reader != nullptr ? (int) reader->lengthInSamples : 0);

    if (reader != nullptr)
        reader->read (&written, 0, written.getNumSamples(), 0, true, true);

    return written;
}
