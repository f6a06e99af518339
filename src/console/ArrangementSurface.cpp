/*
 * Forwards the arrangement strip's reads and edits to the engine's arrangement model, one call
 * each, except for two methods that do more under the model's mutex. view copies the bounds, the
 * current section and every section's label and flags inside a single lock. cutRange checks the
 * locks under that lock, then adds both dividers and selects the section between them. Every
 * method dereferences engine, so a default-made surface must not be called.
 */
#include "ArrangementSurface.h"

#include "ConsoleProcessor.h"

ArrangementView ArrangementSurface::view() const
{
    const auto& model = engine->getArrangementModel();
    ArrangementView view;

    // Held across all the reads below, so the bounds, the current section and each section's flags
    // come from one state of the model.
    const juce::ScopedLock lock (model.mutex);
    view.bounds = model.getSectionBounds();
    view.currentSection = model.getCurrentSection();

    // bounds runs from 0 through the dividers to 1, so n bounds give n - 1 sections. For example,
    // bounds {0, 0.5, 1} runs the loop for i = 0 and 1.
    for (int i = 0; i + 1 < (int) view.bounds.size(); ++i)
    {
        ArrangementSectionView section;
        section.label = model.getSectionLabel (i);
        section.stored = model.hasSnapshot (i);
        section.modified = model.isSectionModified (i);
        section.locked = model.isSectionLocked (i);
        view.sections.push_back (section);
    }

    return view;
}

std::vector<double> ArrangementSurface::dividers() const
{
    return engine->getArrangementModel().getDividers();
}

std::vector<double> ArrangementSurface::sectionBounds() const
{
    return engine->getArrangementModel().getSectionBounds();
}

int ArrangementSurface::sectionIndexAt (double position) const
{
    return engine->getArrangementModel().sectionIndexAt (position);
}

int ArrangementSurface::currentSection() const
{
    return engine->getArrangementModel().getCurrentSection();
}

juce::String ArrangementSurface::sectionLabel (int index) const
{
    return engine->getArrangementModel().getSectionLabel (index);
}

bool ArrangementSurface::hasSnapshot (int index) const
{
    return engine->getArrangementModel().hasSnapshot (index);
}

bool ArrangementSurface::isSectionLocked (int index) const
{
    return engine->getArrangementModel().isSectionLocked (index);
}

int ArrangementSurface::crossfadeMode() const noexcept
{
    return engine->getArrangementModel().crossfadeMode;
}

int ArrangementSurface::loopMode() const noexcept
{
    return engine->getArrangementModel().loopMode;
}

bool ArrangementSurface::sectionScopedRecord() const noexcept
{
    return engine->getArrangementModel().sectionScopedRecord.load();
}

//==============================================================================
void ArrangementSurface::addDivider (double position)
{
    engine->getArrangementModel().addDivider (position);
}

void ArrangementSurface::removeDivider (int dividerIndex)
{
    engine->getArrangementModel().removeDivider (dividerIndex);
}

bool ArrangementSurface::moveDivider (int dividerIndex, double position)
{
    return engine->getArrangementModel().moveDivider (dividerIndex, position);
}

int ArrangementSurface::cutRange (double start, double end)
{
    auto& model = engine->getArrangementModel();

    {
        const juce::ScopedLock lock (model.mutex);
        const auto bounds = model.getSectionBounds();

        // A section overlaps the range when it ends after start and begins before end. With bounds
        // {0, 0.4, 1} and range 0.5..0.6, section 0 fails (0.4 > 0.5 is false) and only section 1
        // is tested for a lock. The NoLock variant is used because the mutex is already held here.
        for (int i = 0; i + 1 < (int) bounds.size(); ++i)
            if (bounds[(size_t) i + 1] > start && end > bounds[(size_t) i] && model.isSectionLockedNoLock (i))
                return -1;
    }

    // The lock scope has closed, so these calls run outside it. Whichever section holds the
    // midpoint is selected and returned: for 0.5..0.6 that is the section containing 0.55.
    model.addDivider (start);
    model.addDivider (end);
    const int section = model.sectionIndexAt ((start + end) / 2.0);
    model.setCurrentSection (section);
    return section;
}

void ArrangementSurface::setCurrentSection (int index)
{
    engine->getArrangementModel().setCurrentSection (index);
}

void ArrangementSurface::setSectionName (int index, const juce::String& name)
{
    engine->getArrangementModel().setSectionName (index, name);
}

bool ArrangementSurface::setSectionLocked (int index, bool locked)
{
    return engine->getArrangementModel().setSectionLocked (index, locked);
}

void ArrangementSurface::setSectionScopedRecord (bool on)
{
    engine->getArrangementModel().setSectionScopedRecord (on);
}

void ArrangementSurface::setCrossfadeMode (int mode)
{
    // Only the field is written; recalls pick the new mode up once refreshRecallTables publishes
    // new tables.
    engine->getArrangementModel().crossfadeMode = mode;
}

void ArrangementSurface::refreshRecallTables()
{
    engine->getArrangementModel().refreshRecallTables();
}
