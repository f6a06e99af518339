#pragma once

// The console's alert boxes in the interface tests: they open asynchronously
// as modal AlertWindows; a test waits for one, reads it and answers it.

#include "MessageLoop.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace AlertTest
{
    /** The alert box on top once it has opened (null after half a minute without one). */
    inline juce::AlertWindow* waitForAlert()
    {
        juce::AlertWindow* alert = nullptr;
        MessageLoop::runUntil ([&] {
            return (alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)))
                   != nullptr;
        }, 30000);
        return alert;
    }

    /** The message of an alert drawn in the console's look. */
    inline juce::String bodyOf (juce::AlertWindow* alert)
    {
        return alert->getProperties() [VintageLookAndFeel::alertBodyProperty].toString();
    }

    /** The captions of an alert's buttons, in order. */
    inline juce::StringArray buttonTexts (juce::AlertWindow& alert)
    {
        juce::StringArray texts;

        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                texts.add (button->getButtonText());

        return texts;
    }
}
