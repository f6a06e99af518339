#pragma once

#include "console/AutomationSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

/** Whole minutes and two-digit seconds of max(0, seconds) ("1:15" for 75.9 s). */
juce::String formatPlayTime (double seconds);

/** Texts of the automation panel, as pure functions of what they show. */
namespace AutomationPanelText
{
    /** "Playing  m:ss.ts" while playing with a valid time, else "Stopped". */
    juce::String status (bool playing, double seconds);

    /** "8 ch / 4 bus / M armed": armed channels, then buses and the master
        when any are armed. */
    juce::String armSummary (int channels, int buses, bool master);

    /** The question Undo Rec asks before it removes the run. */
    juce::String undoConfirmation (const AutomationSurface::UndoOffer& offer);

    /** The caption of a pass mode; modes outside 0..2 read as Off. */
    juce::String modeCaption (int mode);

    /** A mode outside 0..2 (from an old or damaged file) is shown as Off. */
    int shownMode (int mode) noexcept;
}

/** The slide-out list of automation passes with the global arm and undo
    controls: a title, the transport readout, "Arm All", "Disarm All" and
    "Undo Rec", the arm summary, "+ New Pass" and one row per pass (rename,
    mode, lock, clear, remove). Every edit goes to the engine's automation;
    after each one the rows are rebuilt and onPassesChanged is called.
    Message thread only.

    Construct it, then setAutomation; the editor sets channelCount
    and onPassesChanged and calls updateStatus from its timer. Preferred
    size: preferredWidth x preferredHeight (any height from about 200 px
    works; the pass list scrolls). */
class AutomationSectionComponent : public juce::Component
{
public:
    static constexpr int preferredWidth = 248;
    static constexpr int preferredHeight = 420;
    static constexpr int rowWidth = 226;
    static constexpr int rowHeight = 56;

    class PassRowComponent : public juce::Component
    {
    public:
        PassRowComponent (int passIndex, AutomationSurface automation, const AutomationPass& pass,
                          std::function<void()> onChanged);
        ~PassRowComponent() override;

        void paint (juce::Graphics&) override;
        void resized() override;

        int index;
        AutomationSurface automation;
        std::function<void()> onChanged;
        juce::String name;
        int mode;
        bool locked;

        juce::Label nameLabel;
        juce::TextButton modeButton, lockButton, removeButton, clearButton;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PassRowComponent)
    };

    AutomationSectionComponent();
    ~AutomationSectionComponent() override;

    void setAutomation (AutomationSurface automationToShow);
    void rebuildPassRows();
    void updateStatus();

    void paint (juce::Graphics&) override;
    void resized() override;

    /** The rows as last built, one per pass. */
    const std::vector<std::unique_ptr<PassRowComponent>>& getRows() const noexcept { return rows; }

    int channelCount = 8;
    std::function<void()> onPassesChanged;

    juce::Label titleLabel, statusLabel, armSummaryLabel;
    juce::TextButton newPassButton { "+ New Pass" }, armAllButton { "Arm All" },
                     disarmAllButton { "Disarm All" }, undoRecButton { "Undo Rec" };
    juce::Viewport viewport;
    juce::Component content;

private:
    AutomationSurface automation;
    std::vector<std::unique_ptr<PassRowComponent>> rows;

    void addNewPass();
    void armAll();
    void disarmAll();
    void confirmUndo();
    void undoLastRun();
    void passesEdited();
    void notifyPassesChanged();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AutomationSectionComponent)
};
