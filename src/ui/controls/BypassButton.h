#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The ON/OFF switch of a processing section. Its toggle state means
    "bypassed": "ON" in gold on dark grey while the section runs, "OFF" on red
    while it is bypassed. The owning strip binds it to a "_bypass" parameter. */
class BypassButton : public juce::TextButton
{
public:
    BypassButton();

    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassButton)
};
