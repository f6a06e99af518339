#include "console/ConsoleProcessor.h"
#include "support/MessageLoop.h"
#include "ui/controls/AudioSettingsButton.h"

#include <gtest/gtest.h>

/*  The "Audio Set" button's dialog over a device manager, under the
    display: its title and size, and Escape closing it. */

TEST (AudioSettings, WithoutADeviceManagerNothingOpens)
{
    ConsoleProcessor engine;
    AudioSettingsButton settings;
    settings.showAudioSettings();
    settings.engine = ConsoleSurface (engine);
    settings.button.triggerClick();
    MessageLoop::runFor (50);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

TEST (AudioSettings, DialogOpensWithItsTitleAndSizeAndEscapeClosesIt)
{
    juce::AudioDeviceManager devices;
    ConsoleProcessor engine;
    engine.setDeviceManager (&devices);

    AudioSettingsButton settings;
    settings.engine = ConsoleSurface (engine);
    settings.setSize (70, 20);
    EXPECT_EQ (settings.button.getButtonText(), "Audio Set");
    EXPECT_EQ (settings.button.getBounds(), settings.getLocalBounds());

    settings.button.triggerClick();

    juce::DialogWindow* dialog = nullptr;
    ASSERT_TRUE (MessageLoop::runUntil ([&]
    {
        dialog = dynamic_cast<juce::DialogWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
        return dialog != nullptr && dialog->isShowing();
    }));

    EXPECT_EQ (dialog->getName(), "Audio Settings");
    EXPECT_FALSE (dialog->isResizable());
    EXPECT_TRUE (dialog->isUsingNativeTitleBar());
    EXPECT_EQ (dialog->getBackgroundColour(), juce::Colour (0xFF2A2A2A));
    auto* content = dialog->getContentComponent();
    ASSERT_NE (content, nullptr);
    // Under Xvfb there is no window manager to draw the native frame, so
    // the window's estimate of its frame leaves the content a little larger.
    EXPECT_GE (content->getWidth(), 500);
    EXPECT_LE (content->getWidth(), 510);
    EXPECT_GE (content->getHeight(), 400);
    EXPECT_LE (content->getHeight(), 430);
    // The selector, and above it, since this manager has opened no device,
    // what is missing and how to get it.
    ASSERT_EQ (content->getNumChildComponents(), 2);
    EXPECT_NE (dynamic_cast<juce::AudioDeviceSelectorComponent*> (content->getChildComponent (0)), nullptr);
    auto* advice = dynamic_cast<juce::Label*> (content->getChildComponent (1));
    ASSERT_NE (advice, nullptr);
    EXPECT_TRUE (advice->isVisible());
    EXPECT_EQ (advice->getText(), AudioSettingsButton::noDeviceAdvice());
    EXPECT_LE (advice->getBottom(), content->getChildComponent (0)->getY());

    EXPECT_TRUE (static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_TRUE (MessageLoop::runUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }));
}
