#include "AudioSettingsButton.h"

#include "ConsoleColours.h"
#include "console/ConsoleProcessor.h"

AudioSettingsButton::AudioSettingsButton()
{
    button.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    button.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    button.setComponentID ("audioSettings");
    button.onClick = [this] { showAudioSettings(); };
    addAndMakeVisible (button);
}

void AudioSettingsButton::resized()
{
    button.setBounds (getLocalBounds());
}

std::unique_ptr<juce::AudioDeviceSelectorComponent> AudioSettingsButton::createSelector (juce::AudioDeviceManager& manager)
{
    auto selector = std::make_unique<juce::AudioDeviceSelectorComponent> (manager, 0, 0, 2, 2,
                                                                          false, false, false, false);
    selector->setSize (dialogWidth, dialogHeight);
    return selector;
}

namespace
{
    /** Holds the selector at the dialog's size: the selector sets its own
        height to fit its rows, which would shrink the dialog around it. */
    struct SelectorHolder : public juce::Component
    {
        explicit SelectorHolder (std::unique_ptr<juce::AudioDeviceSelectorComponent> s) : selector (std::move (s))
        {
            addAndMakeVisible (*selector);
            setSize (AudioSettingsButton::dialogWidth, AudioSettingsButton::dialogHeight);
        }

        void resized() override { selector->setBounds (0, 0, getWidth(), selector->getHeight()); }

        std::unique_ptr<juce::AudioDeviceSelectorComponent> selector;
    };
}

void AudioSettingsButton::showAudioSettings()
{
    if (processor == nullptr || processor->deviceManager == nullptr)
        return;

    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new SelectorHolder (createSelector (*processor->deviceManager)));
    options.dialogTitle = "Audio Settings";
    options.dialogBackgroundColour = ConsoleColours::panel;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = getTopLevelComponent();
    options.launchAsync();
}
