#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

#include "console/ConsoleSurface.h"

/** The header's "Audio Set" button: opens the audio device set-up of the
    application's device manager in a modal dialog, one that leaves the
    console window's close button working (ConsoleDialogWindow). Without a
    device manager (no standalone host) it does nothing. Message thread
    only. */
class AudioSettingsButton : public juce::Component
{
public:
    AudioSettingsButton();

    void resized() override;

    /** Opens the "Audio Settings" dialog over a new device selector. */
    void showAudioSettings();

    /** Whether the console runs in the application with no audio device
        open: a device manager without a current device. */
    bool deviceMissing() const;

    /** Follows the device manager: while no device is open the button
        reads "No Audio" in the fault colour. Called by the editor's refresh. */
    void refreshDeviceState();

    /** What is missing and how to get it: the dialog's words, and the
        footer's shorter ones. */
    static juce::String noDeviceAdvice();
    static juce::String noDeviceNotice();

    /** The selector the dialog shows: no inputs, one stereo output pair. */
    static std::unique_ptr<juce::AudioDeviceSelectorComponent> createSelector (juce::AudioDeviceManager&);

    juce::TextButton button { "Audio Set" };
    ConsoleSurface engine;   // the console whose device manager it sets up

    static constexpr int dialogWidth = 500, dialogHeight = 400;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSettingsButton)
};
