#pragma once

#include <juce_core/juce_core.h>

#include <vector>

class ConsoleProcessor;

/** One section as the arrangement strip shows it. */
struct ArrangementSectionView
{
    juce::String label;      // its name, or the name of its place
    bool stored = false;     // holds a mix
    bool modified = false;   // the live mix has moved away from it
    bool locked = false;
};

/** The sections as the strip draws them, copied under the arrangement's lock. */
struct ArrangementView
{
    std::vector<double> bounds;                     // 0, the dividers, 1: one more than the sections
    std::vector<ArrangementSectionView> sections;
    int currentSection = 0;
};

/** The interface's surface of the engine's arrangement: the dividers and
    sections to read, as values copied under the arrangement's lock, and the
    commands that edit them. Positions are fractions of the song, 0..1. A
    small handle, copied freely (ConsoleSurface::arrangement hands it out);
    made without an engine, it is false and must not be used.

    Message thread only, like the interface itself.
*/
class ArrangementSurface
{
public:
    ArrangementSurface() noexcept = default;
    explicit ArrangementSurface (ConsoleProcessor& e) noexcept : engine (&e) {}

    /** False for a surface made without an engine. */
    explicit operator bool() const noexcept { return engine != nullptr; }

    //==========================================================================
    ArrangementView view() const;
    std::vector<double> dividers() const;
    std::vector<double> sectionBounds() const;
    int sectionIndexAt (double position) const;
    int currentSection() const;
    juce::String sectionLabel (int index) const;
    bool hasSnapshot (int index) const;
    bool isSectionLocked (int index) const;

    /** The crossfade mode a recall plays (0 Instant .. 4 250 ms), the loop
        mode and section-scoped recording, as the model holds them. */
    int crossfadeMode() const noexcept;
    int loopMode() const noexcept;
    bool sectionScopedRecord() const noexcept;

    //==========================================================================
    // Structure. The model refuses what would change a locked section and
    // keeps dividers apart by its gaps.

    void addDivider (double position);
    void removeDivider (int dividerIndex);
    bool moveDivider (int dividerIndex, double position);

    /** Cuts the song at both ends of a range (unless a locked section
        overlaps it) and selects the section between; that section, or -1
        when refused. */
    int cutRange (double start, double end);

    void setCurrentSection (int index);
    void setSectionName (int index, const juce::String& name);
    bool setSectionLocked (int index, bool locked);
    void setSectionScopedRecord (bool on);

    /** The crossfade a recall plays from the next refresh of the recall tables. */
    void setCrossfadeMode (int mode);

    /** Publishes new recall tables when the crossfade mode changed and
        frees retired ones: on the editor's timer. */
    void refreshRecallTables();

private:
    ConsoleProcessor* engine = nullptr;
};
