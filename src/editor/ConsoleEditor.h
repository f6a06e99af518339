#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

class ConsoleProcessor;

/** The console's window content. For now it shows the console's name; its
    second construction stage runs on the message loop after construction,
    lays the editor out and then reports its first show once. */
class ConsoleEditor : public juce::AudioProcessorEditor
{
public:
    explicit ConsoleEditor (ConsoleProcessor& engine);
    ~ConsoleEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Makes ConsoleProcessor::createEditor return a ConsoleEditor. */
    static void registerFactory();

    /** Called once, at the end of the second construction stage. Set by the
        main window. */
    std::function<void()> onFirstShow;

    /** The deferred second construction stage. */
    void buildAndWireUi();

    bool isWired() const noexcept { return wired; }

    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 800;

private:
    ConsoleProcessor& engine;
    bool wired = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleEditor)
};
