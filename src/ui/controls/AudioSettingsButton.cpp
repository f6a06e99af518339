/*
 * A settings button that shows whether the engine has an audio device open and opens a
 * device-selection dialog for the engine's device manager. refreshDeviceState reads deviceMissing
 * and changes the caption, tooltip and colour only when the caption must change. showAudioSettings
 * wraps a selector in SelectorHolder, which keeps the dialog at a fixed size. The holder also
 * listens to the device manager, showing advice above the selector while no device is open.
 */
#include "AudioSettingsButton.h"

#include "ConsoleColours.h"
#include "ConsoleDialogWindow.h"

AudioSettingsButton::AudioSettingsButton()
{
    button.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    button.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    button.setComponentID ("audioSettings");
    button.onClick = [this] { showAudioSettings(); };
    addAndMakeVisible (button);
}

bool AudioSettingsButton::deviceMissing() const
{
    // An unset engine or a null device manager counts as not missing, so the button keeps "Audio
    // Set" rather than turning red.
    auto* devices = engine ? engine.deviceManager() : nullptr;
    return devices != nullptr && devices->getCurrentAudioDevice() == nullptr;
}

juce::String AudioSettingsButton::noDeviceAdvice()
{
    return "No audio device is open, so the console cannot play. Start a JACK server "
           "(for example: jackd -d alsa) or connect a sound card, then choose it below.";
}

juce::String AudioSettingsButton::noDeviceNotice()
{
    return "No audio device: start JACK (jackd -d alsa) or connect a sound card, then Audio Set";
}

void AudioSettingsButton::refreshDeviceState()
{
    const bool missing = deviceMissing();
    const juce::String caption (missing ? "No Audio" : "Audio Set");

    // The caption stands for the whole state, so repeated polls with no change cost no setter
    // calls or repaints.
    if (button.getButtonText() == caption)
        return;

    button.setButtonText (caption);
    button.setTooltip (missing ? noDeviceNotice() : juce::String());
    button.setColour (juce::TextButton::buttonColourId, missing ? ConsoleColours::red : ConsoleColours::control);
}

void AudioSettingsButton::resized()
{
    button.setBounds (getLocalBounds());
}

std::unique_ptr<juce::AudioDeviceSelectorComponent> AudioSettingsButton::createSelector (juce::AudioDeviceManager& manager)
{
    // No input channels and exactly two output channels; the MIDI input options, MIDI output
    // selector, stereo-pair display and advanced-options button are all off.
    auto selector = std::make_unique<juce::AudioDeviceSelectorComponent> (manager, 0, 0, 2, 2,
                                                                          false, false, false, false);
    selector->setSize (dialogWidth, dialogHeight);
    return selector;
}

namespace
{
    /** Holds the selector at the dialog's size: the selector sets its own
        height to fit its rows, which would shrink the dialog around it.
        While no device is open it says why above the selector, and follows
        the device manager: the words go once a device opens, and come back
        when it is lost. */
    struct SelectorHolder : public juce::Component,
                            private juce::ChangeListener
    {
        explicit SelectorHolder (juce::AudioDeviceManager& m)
            : manager (m), selector (AudioSettingsButton::createSelector (m))
        {
            addAndMakeVisible (*selector);

            // Without a device the selector may offer nothing to choose: say why.
            advice.setText (AudioSettingsButton::noDeviceAdvice(), juce::dontSendNotification);
            advice.setColour (juce::Label::textColourId, ConsoleColours::textBright);
            advice.setJustificationType (juce::Justification::topLeft);
            addChildComponent (advice);
            // Runs once before the listener is added, so the advice starts in step with the device
            // state at construction.
            followDevice();

            manager.addChangeListener (this);
            setSize (AudioSettingsButton::dialogWidth, AudioSettingsButton::dialogHeight);
        }

        ~SelectorHolder() override
        {
            // The device manager can outlive this holder, so the listener must be removed or the
            // manager would call back into a destroyed component.
            manager.removeChangeListener (this);
        }

        void resized() override
        {
            auto area = getLocalBounds();

            // The advice takes the top 48 px, and the selector is placed below it. The selector
            // keeps the height it chose for itself rather than filling the area.
            if (advice.isVisible())
                advice.setBounds (area.removeFromTop (48).reduced (10, 4));

            selector->setBounds (area.getX(), area.getY(), area.getWidth(), selector->getHeight());
        }

        void followDevice()
        {
            const bool missing = manager.getCurrentAudioDevice() == nullptr;

            // Hiding or showing the advice changes where the selector sits, so the layout is
            // redone only on an actual change.
            if (advice.isVisible() != missing)
            {
                advice.setVisible (missing);
                resized();
            }
        }

        void changeListenerCallback (juce::ChangeBroadcaster*) override { followDevice(); }

        juce::AudioDeviceManager& manager;
        std::unique_ptr<juce::AudioDeviceSelectorComponent> selector;
        juce::Label advice;
    };
}

void AudioSettingsButton::showAudioSettings()
{
    auto* devices = engine ? engine.deviceManager() : nullptr;

    // Without an engine or a device manager there is nothing to configure, and the click does
    // nothing.
    if (devices == nullptr)
        return;

    juce::DialogWindow::LaunchOptions options;
    // The dialog owns the holder and deletes it when the dialog closes.
    options.content.setOwned (new SelectorHolder (*devices));
    options.dialogTitle = "Audio Settings";
    options.dialogBackgroundColour = ConsoleColours::panel;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = getTopLevelComponent();
    ConsoleDialogWindow::launchAsync (options);
}
