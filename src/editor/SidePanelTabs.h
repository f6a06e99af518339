#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A vertical tab beside the master area that opens or closes its side
    panel. A press the panel refuses flashes the tab red for 16 steps of
    33 ms. Message thread only. */
class SidePanelTab : public juce::Component,
                     public juce::Timer
{
public:
    /** What a press does (on the press itself). */
    std::function<void()> onClick;

    /** Remaining flash steps; above 0 the tab shows the flash colour. */
    int flashCount = 0;

    static constexpr int flashSteps = 16, flashIntervalMs = 33;

    /** Starts (or restarts) the flash of a refused press. */
    void flash();

    /** The fill of the tab now: the flash, a lamp, or the panel grey. */
    virtual juce::Colour fillColour() const;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void timerCallback() override;

protected:
    SidePanelTab (juce::String letters, int maximumLines);

    virtual juce::Colour textColour() const;

private:
    const juce::String text;
    const int lines;
};

class BusTabButton : public SidePanelTab
{
public:
    BusTabButton() : SidePanelTab ("B\nU\nS", 3) {}
};

class AuxTabButton : public SidePanelTab
{
public:
    AuxTabButton() : SidePanelTab ("A\nU\nX", 3) {}
};

class AutoTabButton : public SidePanelTab
{
public:
    AutoTabButton() : SidePanelTab ("A\nU\nT\nO", 4) {}

    bool recordingLamp = false;   // a pass is recording
    bool autoOnLamp = false;      // a pass plays in AUTO ON

    juce::Colour fillColour() const override;
};

class TapeTabButton : public SidePanelTab
{
public:
    TapeTabButton() : SidePanelTab ("T\nA\nP\nE", 4) {}

    bool tapeRunningLamp = false;   // the machine is on with a track in use

    juce::Colour fillColour() const override;

protected:
    juce::Colour textColour() const override;
};
