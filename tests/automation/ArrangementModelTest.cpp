/*
 * Exercises ArrangementModel, which splits a song into sections at dividers given as fractions
 * from 0 to 1 of its length and gives each section a shown label, an optional parameter snapshot
 * and a lock. The tests build sections with the helpers below and load them through
 * replaceSections, whose last argument is the current section. They then check how edits reshape
 * the sections or are refused, and how snapshot values blend across a divider for each crossfade
 * mode. Working and committed base values, the lookups that give up while another thread holds the
 * model's mutex, and the recall tables a ConsoleProcessor reads are covered too.
 */
#include "automation/ArrangementModel.h"
#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

/*  The arrangement on its own: sections as dividers come and go, the edits a
    locked section refuses, crossfaded snapshot values, and the try-lock
    lookups the audio thread uses.
*/

namespace
{
    // A section carrying a snapshot; only such a section can hold a lock, as
    // OnlyASectionWithASnapshotIsLocked shows.
    ArrangementSection withSnapshot (const char* name, ParameterValueMap values, bool locked = false)
    {
        ArrangementSection s;
        s.name = name;
        s.snapshot = std::move (values);
        s.hasSnapshot = true;
        s.locked = locked;
        return s;
    }

    // A section with a name only, so it gives no snapshot value and cannot be locked or marked
    // modified.
    ArrangementSection plain (const char* name)
    {
        ArrangementSection s;
        s.name = name;
        return s;
    }

    // The names as stored, unlike labels below, which shows place names in place of stored ones.
    std::vector<juce::String> names (const ArrangementModel& model)
    {
        std::vector<juce::String> out;

        for (auto& s : model.getSections())
            out.push_back (s.name);

        return out;
    }

    /** The names the sections show, in order. */
    std::vector<juce::String> labels (const ArrangementModel& model)
    {
        std::vector<juce::String> out;

        for (int i = 0; i < model.getNumSections(); ++i)
            out.push_back (model.getSectionLabel (i));

        return out;
    }

    // The running total of logged events, compared before and after to tell whether an edit logged
    // anything.
    uint32_t eventCount (const DiagnosticsEventRing& ring) { return ring.totalCount.load(); }
}

TEST (ArrangementModel, SectionsAreCalledAfterTheirPlaceUntilTheyAreNamed)
{
    ArrangementModel empty;
    EXPECT_EQ (empty.getNumSections(), 1);
    EXPECT_EQ (empty.getSectionLabel (0), "Full Song");
    EXPECT_FALSE (empty.hasSnapshot (0));
    // With one section, index -1 reads as the whole song: 0 to 100 seconds for a 100-second
    // length.
    EXPECT_EQ (empty.getSectionTimeRange (-1, 100.0), std::make_pair (0.0, 100.0));

    empty.addDivider (0.5);
    EXPECT_EQ (labels (empty), (std::vector<juce::String> { "Section 1", "Section 2" }));

    // Dividers added right to left: every section reads after its place,
    // the first one too, with or without a snapshot.
    ArrangementModel model;
    model.resetToFullSong();
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Full Song" }));
    model.addDivider (0.5);
    model.addDivider (0.25);
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 1", "Section 2", "Section 3" }));
    EXPECT_FALSE (model.hasSnapshot (1));
    // The bounds wrap the sorted dividers in 0 and 1, so two dividers give three sections.
    EXPECT_EQ (model.getSectionBounds(), (std::vector<double> { 0.0, 0.25, 0.5, 1.0 }));
    EXPECT_EQ (model.sectionIndexAt (0.9995), 2);
    // A time right on a divider belongs to the section that starts there, so 0.25 is in section 1.
    EXPECT_EQ (model.sectionIndexAt (0.25), 1);
    // The range scales the bounds by the length: section 1 spans 0.25 to 0.5, so 50 to 100 seconds
    // of 200.
    EXPECT_EQ (model.getSectionTimeRange (1, 200.0), std::make_pair (50.0, 100.0));

    // A given name stays with its section while dividers come and go; the
    // others follow their places. A name of the console's own form gives
    // the section back its place's name.
    model.setSectionName (1, "  Verse ");
    // The divider at 0.1 splits the first section, so the verse moves from index 1 to 2 and keeps
    // its trimmed name while the others are renumbered.
    model.addDivider (0.1);
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 1", "Section 2", "Verse", "Section 4" }));
    model.removeDivider (0);
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 1", "Verse", "Section 3" }));
    // "Section 7" and "Full Song" are of the console's own form, so both sections go back to their
    // place names.
    model.setSectionName (1, "Section 7");
    model.setSectionName (2, "Full Song");
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 1", "Section 2", "Section 3" }));

    // The merged span keeps the earlier section; one section is the whole song.
    model.removeDivider (1);
    model.removeDivider (0);
    EXPECT_EQ (model.getDividers(), (std::vector<double> {}));
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Full Song" }));

    // Past the last section the index is held at the last one, 0 here, while a negative index is
    // stored as -1.
    model.setCurrentSection (7);
    EXPECT_EQ (model.getCurrentSection(), 0);
    model.setCurrentSection (-4);
    EXPECT_EQ (model.getCurrentSection(), -1);
}

TEST (ArrangementModel, StoredPlaceNamesReadAsPlacesAndGivenNamesStay)
{
    // Sessions written before kept the names sections got when they were
    // made: "Full Song" first and repeated numbers.
    ArrangementModel model;
    // Stored "Full Song" and the repeated "Section 2" read as place names, so the labels become
    // Section 1 to 3 and only "Outro" is kept.
    model.replaceSections ({ 0.25, 0.5, 0.75 }, { plain ("Full Song"), plain ("Section 2"), plain ("Section 2"),
                                                  withSnapshot ("Outro", { { "ch0_fader", 1.0f } }) }, 0);
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 1", "Section 2", "Section 3", "Outro" }));

    // Names that only look like place names are the user's.
    model.replaceSections ({ 0.5 }, { plain ("Section 02"), plain ("Section 2b") }, 0);
    EXPECT_EQ (labels (model), (std::vector<juce::String> { "Section 02", "Section 2b" }));
}

TEST (ArrangementModel, MergedSpanKeepsTheEarlierSectionsSnapshot)
{
    ArrangementModel model;
    model.replaceSections ({ 0.5 }, { withSnapshot ("Verse", { { "ch0_fader", -3.0f } }),
                                      withSnapshot ("Chorus", { { "ch0_fader", 2.0f } }) }, 1);
    // Removing the only divider merges both sections into the first, so "Verse" and its -3
    // snapshot survive even though the chorus was current.
    model.removeDivider (0);
    ASSERT_EQ (model.getNumSections(), 1);
    EXPECT_EQ (model.getSectionLabel (0), "Verse");
    EXPECT_EQ (model.getSnapshotValue (0, "ch0_fader"), std::optional<float> (-3.0f));
}

TEST (ArrangementModel, RefusedEditsChangeAndLogNothing)
{
    auto ring = std::make_unique<DiagnosticsEventRing>();
    ArrangementModel model;
    model.setDiagnostics (ring.get());
    model.replaceSections ({ 0.3, 0.6 }, { plain ("A"),
                                           withSnapshot ("B", { { "ch0_fader", 0.0f } }, true),
                                           plain ("C") }, 0);
    // Every edit below is refused, so the revision and the event count must match these
    // afterwards.
    const auto revision = model.getRevision();
    const auto events = eventCount (*ring);

    // Both new dividers land within 0.001 of the divider at 0.3.
    model.addDivider (0.3005);          // within 0.001 of a divider
    model.addDivider (0.2995);
    model.addDivider (0.45);            // inside the locked section
    // Dividers 0 and 1, at 0.3 and 0.6, bound the locked section B, so neither can be removed or
    // moved.
    model.removeDivider (0);            // an end of the locked section
    model.removeDivider (1);
    model.removeDivider (2);            // no such divider
    EXPECT_FALSE (model.moveDivider (1, 0.8));
    // Clearing the locked section's snapshot is refused as well, so hasSnapshot stays true.
    model.clearSnapshot (1);

    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.3, 0.6 }));
    EXPECT_TRUE (model.hasSnapshot (1));
    EXPECT_EQ (model.getRevision(), revision);
    EXPECT_EQ (eventCount (*ring), events);

    // Accepted edits log with the new section's index and the divider count.
    model.addDivider (0.999);
    ASSERT_EQ (eventCount (*ring), events + 1);
    EXPECT_EQ (ring->events[events].code, SECTION_ADDED);
    EXPECT_EQ (ring->events[events].a, 3);
    EXPECT_EQ (ring->events[events].b, 3);
    EXPECT_GT (model.getRevision(), revision);

    // Once unlocked, the section's ends move and go.
    EXPECT_TRUE (model.setSectionLocked (1, false));
    model.removeDivider (1);
    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.3, 0.999 }));
}

TEST (ArrangementModel, OnlyASectionWithASnapshotIsLocked)
{
    ArrangementModel model;
    auto lockedWithout = plain ("Stuck");
    lockedWithout.locked = true;
    // The first section is read as locked yet has no snapshot, so the model treats it as unlocked
    // and refuses to lock it.
    model.replaceSections ({ 0.5 }, { lockedWithout, withSnapshot ("Kept", {}, true) }, 0);

    EXPECT_FALSE (model.isSectionLocked (0));      // read as locked without a snapshot: not locked
    EXPECT_TRUE (model.isSectionLocked (1));
    EXPECT_FALSE (model.setSectionLocked (0, true));
    EXPECT_FALSE (model.isSectionLocked (0));
}

TEST (ArrangementModel, ReadDividersAreSortedAndUnique)
{
    ArrangementModel model;
    // Each section goes with the divider before it, so sorting puts "Early" ahead of "Late". The
    // duplicate 0.7 drops "Empty", 1.5 is read as 1.0, the NaN divider is dropped and current
    // section 9 is brought down to 3, the last.
    model.replaceSections ({ 0.7, 0.2, 0.7, 1.5, std::numeric_limits<double>::quiet_NaN() },
                           { withSnapshot ("Intro", { { "x", 0.0f } }), withSnapshot ("Late", { { "x", 7.0f } }),
                             withSnapshot ("Early", { { "x", 2.0f } }), plain ("Empty"),
                             withSnapshot ("End", { { "x", 1.0f } }) },
                           9);

    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.2, 0.7, 1.0 }));
    ASSERT_EQ (model.getNumSections(), 4);
    EXPECT_EQ (names (model), (std::vector<juce::String> { "Intro", "Early", "Late", "End" }));
    EXPECT_EQ (model.getSnapshotValue (1, "x"), std::optional<float> (2.0f));
    EXPECT_EQ (model.getCurrentSection(), 3);
}

TEST (ArrangementModel, DragKeepsItsGapAndStaysWhenThereIsNoRoom)
{
    ArrangementModel model;
    // The two last dividers are 0.0035 apart, so divider 0 can move up to dragGap below 0.5, and a
    // drag to -1 stops at dragGap above 0.
    model.replaceSections ({ 0.2, 0.5, 0.5035 }, {}, 0);

    EXPECT_TRUE (model.moveDivider (0, 0.9));
    EXPECT_DOUBLE_EQ (model.getDividers()[0], 0.5 - ArrangementModel::dragGap);
    EXPECT_TRUE (model.moveDivider (0, -1.0));
    EXPECT_DOUBLE_EQ (model.getDividers()[0], ArrangementModel::dragGap);

    model.replaceSections ({ 0.5, 0.5015, 0.503 }, {}, 0);
    EXPECT_FALSE (model.moveDivider (1, 0.6));      // 0.0030 apart, under twice the gap
    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.5, 0.5015, 0.503 }));
    // A non-finite target is refused like one with no room.
    EXPECT_FALSE (model.moveDivider (1, std::numeric_limits<double>::infinity()));
}

TEST (ArrangementModel, CrossfadeBlendsFromThePreviousSectionForEveryMode)
{
    ArrangementModel model;
    model.replaceSections ({ 0.5 }, { withSnapshot ("A", { { "p", 0.0f } }), withSnapshot ("B", { { "p", 10.0f } }) }, 0);

    // With a 100-second song and the divider at 50 s, the fade starts at the divider and goes
    // linearly from A's 0 to B's 10. 10 ms gives 5 at 50.005, 100 ms gives 2.5 at 50.025, 250 ms
    // gives 8 at 50.2, and instant switches right at 50.
    struct Row { int mode; double seconds; float expected; bool inCrossfade; };
    const Row rows[] = {
        { crossfadeInstant, 50.0,     10.0f, false },
        { crossfadeInstant, 49.999,   0.0f,  false },
        { crossfade10ms,    50.005,   5.0f,  true },
        { crossfade10ms,    50.011,   10.0f, false },
        { crossfade50ms,    50.0,     0.0f,  true },
        { crossfade50ms,    50.025,   5.0f,  true },
        { crossfade50ms,    50.1,     10.0f, false },
        { crossfade100ms,   50.025,   2.5f,  true },
        { crossfade250ms,   50.2,     8.0f,  true },
        { crossfade250ms,   50.26,    10.0f, false },
        { 9,                50.025,   5.0f,  true },     // unknown modes fade over 50 ms
    };

    for (auto& row : rows)
    {
        model.crossfadeMode = row.mode;
        float v = -1.0f;
        bool busy = true;
        // busy is set before each call so the lookup must clear it when it gets the lock.
        ASSERT_TRUE (model.snapshotValueAt ("p", row.seconds, 100.0, v, &busy)) << row.mode << " " << row.seconds;
        EXPECT_FALSE (busy);
        EXPECT_NEAR (v, row.expected, 1.0e-3f) << row.mode << " at " << row.seconds;
        // isInCrossfade takes a fraction of the song, hence seconds divided by the 100-second
        // length.
        EXPECT_EQ (model.isInCrossfade (row.seconds / 100.0, 100.0), row.inCrossfade) << row.mode << " " << row.seconds;
    }

    // No session length: no value.
    float v = 0.0f;
    EXPECT_FALSE (model.snapshotValueAt ("p", 1.0, 0.0, v));
}

TEST (ArrangementModel, ASectionWithoutSnapshotGivesNoValueInItsCrossfadeSoTheBaseApplies)
{
    ArrangementModel model;
    model.replaceSections ({ 0.5 }, { withSnapshot ("A", { { "p", 3.0f } }), plain ("B") }, 0);
    // Solo is passed in as a base value, yet baseValue below refuses it.
    model.setBaseValues ({ { "p", -6.0f }, { "ch0_solo", 1.0f } });

    float v = 0.0f;
    // Inside B's fade B has no snapshot, so no value comes even though A has one, and the caller
    // is left with the base value.
    EXPECT_FALSE (model.snapshotValueAt ("p", 50.01, 100.0, v));
    EXPECT_TRUE (model.baseValue ("p", v));
    EXPECT_EQ (v, -6.0f);
    EXPECT_FALSE (model.baseValue ("ch0_solo", v));
}

TEST (ArrangementModel, SoloIsNeverStoredNorRecalled)
{
    ConsoleProcessor engine;
    EngineTestHelpers::setParameter (engine, "ch0_solo", 1.0f);
    EngineTestHelpers::setParameter (engine, "ch0_fader", -12.0f);

    ArrangementModel model;
    model.resetToFullSong();
    // Both stores read the engine's current parameters, and neither keeps the solo set above.
    model.storeSnapshot (0, engine);
    model.storeBaseValues (engine);

    EXPECT_NEAR (*model.getSnapshotValue (0, "ch0_fader"), -12.0f, 0.01f);
    EXPECT_FALSE (model.getSnapshotValue (0, "ch0_solo").has_value());

    for (auto& [id, value] : model.getBaseValues())
        EXPECT_FALSE (id.contains ("_solo")) << id;

    for (auto& s : model.getSections())
        for (const auto& [id, value] : s.snapshot)
            EXPECT_FALSE (id.contains ("_solo")) << id;

    // Excluded identifiers keep the entry they had.
    const std::set<juce::String> excluded { "ch0_fader" };
    EngineTestHelpers::setParameter (engine, "ch0_fader", 0.0f);
    // The excluded fader keeps its earlier -12 although the engine now reads 0.
    model.storeBaseValues (engine, &excluded);
    EXPECT_NEAR (model.getBaseValues().at ("ch0_fader"), -12.0f, 0.01f);
}

TEST (ArrangementModel, TryLockLookupsAnswerNothingWhileAnotherThreadHoldsTheLock)
{
    ArrangementModel model;
    model.replaceSections ({ 0.5 }, { withSnapshot ("A", { { "p", 1.0f } }), withSnapshot ("B", { { "p", 2.0f } }) }, 0);
    model.setBaseValues ({ { "p", 4.0f } });

    // The holder reports through held once it owns the mutex, and keeps it until release is set,
    // so every lookup below runs against a taken lock.
    std::promise<void> held, release;
    auto releaseFuture = release.get_future();
    std::thread holder ([&]
    {
        const juce::ScopedLock sl (model.mutex);
        held.set_value();
        releaseFuture.wait();
    });
    held.get_future().wait();

    float v = 0.0f;
    bool busy = false;
    // With the lock taken, the index is -1, no crossfade is reported, the snapshot lookup fails
    // and flags busy, and the base lookup fails.
    EXPECT_EQ (model.trySectionIndexAt (0.7), -1);
    EXPECT_FALSE (model.isInCrossfade (0.5001, 100.0));
    EXPECT_FALSE (model.snapshotValueAt ("p", 70.0, 100.0, v, &busy));
    EXPECT_TRUE (busy);
    EXPECT_FALSE (model.baseValue ("p", v));

    release.set_value();
    holder.join();

    // Once released, 0.7 falls in section 1 and its snapshot gives 2.
    EXPECT_EQ (model.trySectionIndexAt (0.7), 1);
    EXPECT_TRUE (model.snapshotValueAt ("p", 70.0, 100.0, v, &busy));
    EXPECT_FALSE (busy);
    EXPECT_EQ (v, 2.0f);
}

TEST (ArrangementModel, ResetKeepsTheCommittedBaseAndTheModes)
{
    ArrangementModel model;
    model.setBaseValues ({ { "p", 1.0f } });
    model.setBaseConsoleXml ("<CONSOLE/>");
    // The commit copies the working base and console XML to the committed pair, which the reset
    // below keeps while it clears the working pair.
    model.commitBase();
    model.loopMode = loopCurrentSection;
    model.crossfadeMode = crossfade250ms;

    model.resetToFullSong();

    EXPECT_TRUE (model.getBaseValues().empty());
    EXPECT_TRUE (model.getBaseConsoleXml().isEmpty());
    EXPECT_EQ (model.getCommittedBaseValues().at ("p"), 1.0f);
    EXPECT_EQ (model.getCommittedBaseConsoleXml(), "<CONSOLE/>");
    EXPECT_TRUE (model.isBaseCommitted());
    EXPECT_EQ (model.loopMode, (int) loopCurrentSection);
    EXPECT_EQ (model.crossfadeMode, (int) crossfade250ms);
}

TEST (ArrangementModel, ModifiedOnlyWithASnapshot)
{
    ArrangementModel model;
    model.replaceSections ({ 0.5 }, { plain ("A"), withSnapshot ("B", {}) }, 0);
    // Marking the plain section is ignored; only the section with a snapshot takes the mark.
    model.markSectionModified (0);
    model.markSectionModified (1);
    EXPECT_FALSE (model.isSectionModified (0));
    EXPECT_TRUE (model.isSectionModified (1));
    model.clearSectionModified (1);
    EXPECT_FALSE (model.isSectionModified (1));
}

TEST (ArrangementModel, TheRecallTablesFollowEveryChangeOfEachSectionsSnapshot)
{
    // The tables keep a section's row until its snapshot changes; every
    // edit below must reach the tables of its own section, and only those.
    ConsoleProcessor engine;
    auto& model = engine.getArrangementModel();
    // Instant crossfade makes each sample time read its own section's value with no blend.
    model.crossfadeMode = crossfadeInstant;
    model.replaceSections ({ 0.4, 0.8 }, { withSnapshot ("A", { { "ch0_fader", -10.0f } }),
                                           withSnapshot ("B", { { "ch0_fader", -5.0f } }), plain ("C") }, 0);

    constexpr double length = 100.0;

    // The stored fader value of each section as the block's recall reads it;
    // NaN where the section gives none.
    const auto recalled = [&model] (std::vector<double> seconds)
    {
        // Tables are looked up by a parameter's row from indexOf; a section without a snapshot
        // leaves the NaN start value in place.
        const auto* tables = model.acquireRecallTables();
        std::vector<float> out;

        for (auto t : seconds)
        {
            float value = std::numeric_limits<float>::quiet_NaN();
            tables->snapshotValueAt (tables->indexOf ("ch0_fader"), t, length, value);
            out.push_back (value);
        }

        return out;
    };

    const auto equal = [] (std::vector<float> got, std::vector<float> expected)
    {
        ASSERT_EQ (got.size(), expected.size());

        for (size_t i = 0; i < got.size(); ++i)
        {
            if (std::isnan (got[i]) && std::isnan (expected[i]))
                continue;

            EXPECT_NEAR (got[i], expected[i], 0.01f) << "section at " << i;
        }
    };

    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Times 20, 60 and 90 seconds fall in sections 0, 1 and 2 of the 100-second song.
    equal (recalled ({ 20, 60, 90 }), { -10.0f, -5.0f, nan });

    EngineTestHelpers::setParameter (engine, "ch0_fader", -20.0f);
    model.storeSnapshot (1, engine);
    equal (recalled ({ 20, 60, 90 }), { -10.0f, -20.0f, nan });

    EngineTestHelpers::setParameter (engine, "ch0_fader", -30.0f);
    model.storeSnapshot (1, engine);
    // Storing into the plain third section gives it a snapshot, so its NaN becomes -30.
    model.storeSnapshot (2, engine);
    equal (recalled ({ 20, 60, 90 }), { -10.0f, -30.0f, -30.0f });

    model.clearSnapshot (1);
    equal (recalled ({ 20, 60, 90 }), { -10.0f, nan, -30.0f });

    // A new divider in the first section: the rows move with their sections.
    model.addDivider (0.2);
    // Times 10, 30, 60 and 90 now hit A, the new snapshot-less split, cleared B and C.
    equal (recalled ({ 10, 30, 60, 90 }), { -10.0f, nan, nan, -30.0f });

    model.removeDivider (0);
    // Removing the divider at 0.2 merges the new section back into A, which keeps its -10.
    equal (recalled ({ 10, 60, 90 }), { -10.0f, nan, -30.0f });

    // Read sections replace every row, also of sections whose index stays.
    model.replaceSections ({ 0.5 }, { withSnapshot ("D", { { "ch0_fader", -1.0f } }),
                                      withSnapshot ("E", { { "ch0_fader", -2.0f } }) }, 0);
    equal (recalled ({ 20, 70 }), { -1.0f, -2.0f });
}
