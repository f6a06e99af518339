#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  Collects what a component tree off screen asks to have repainted, as a
    window's peer would: put the component under test in a host, and every
    repaint of it or of its children lands here in the host's coordinates.
    Used by the interface tests (is only what changed repainted?) and by the
    benchmark (paint exactly that, as the window would).
*/
class RepaintRecorder : public juce::CachedComponentImage
{
public:
    /** Installs itself on the host, which owns it from then on. */
    static RepaintRecorder& attachTo (juce::Component& host)
    {
        auto* recorder = new RepaintRecorder (host);
        host.setCachedComponentImage (recorder);
        host.setVisible (true);
        return *recorder;
    }

    /** What was asked for since the last take, cleared. */
    juce::RectangleList<int> take()
    {
        auto taken = dirty;
        dirty.clear();
        return taken;
    }

    const juce::RectangleList<int>& pending() const noexcept { return dirty; }

    void paint (juce::Graphics&) override {}
    bool invalidateAll() override                          { dirty.add (host.getLocalBounds()); return false; }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        dirty.add (area.getIntersection (host.getLocalBounds()));
        return false;
    }
    void releaseResources() override {}

private:
    explicit RepaintRecorder (juce::Component& hostComponent) : host (hostComponent) {}

    juce::Component& host;
    juce::RectangleList<int> dirty;
};
