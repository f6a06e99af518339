/*
 * Checks the store's XML form in three ways: the exact text written for a small recorded store, a
 * write-then-read round trip into a second rig, and what loadFromXml makes of hand-made elements
 * that are damaged or hostile. Text reaches the store through the local load helper, which parses
 * it first, so loadFromXml only receives well-formed elements here; the last test is the only one
 * that passes it nullptr directly. Each test builds its own AutomationTestRig. Rows within one
 * reader test share a store, and each load replaces the passes left by the row before.
 */
#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The store as XML: the text written for a small recorded store, a round
    trip through the text, and what the reader makes of damaged or hostile
    text.
*/

namespace
{
    // Wraps the store's output in a throwaway STATE element and returns only its AUTOMATION child,
    // without the XML header, so comparisons see just the store's own element and nothing from the
    // wrapper.
    juce::String textOf (AutomationManager& store)
    {
        juce::XmlElement state ("STATE");
        store.writeToXml (state);
        return state.getChildByName ("AUTOMATION")->toString (juce::XmlElement::TextFormat().withoutHeader());
    }

    // An ASSERT inside a void helper returns only from the helper, so a parse failure skips the
    // load but the calling test keeps running; the streamed text puts the unparsed input into the
    // failure message.
    void load (AutomationManager& store, const juce::String& text)
    {
        const auto element = juce::parseXML (text);
        ASSERT_NE (element, nullptr) << text;
        store.loadFromXml (element.get());
    }
}

// Any change to the writer's attribute order, number formatting, line wrapping or line ends fails
// this test, because the whole text is compared character for character.
TEST (AutomationXmlTest, ASmallRecordedStoreIsWrittenAsThisText)
{
    AutomationTestRig rig;
    auto& store = rig.store();
    store.setChannelArmed (0, true);
    store.masterArmed = true;
    store.auxArmed[1] = true;
    rig.addPass (AutomationPassMode::Recording);
    // A pass added with no mode is written as mode 0 and has no LANE children.
    store.addPass();

    // In the expected text the fader lane starts at 1.49, 10 ms before the 1.5 s position where
    // the touch came, and holds 0.0 there; the -12.5 follows at 1.6, where the move happened.
    rig.at (1.5);
    rig.touch ("ch0_fader");
    rig.at (1.6);
    rig.move ("ch0_fader", -12.5f);
    rig.release ("ch0_fader");
    rig.at (2.0);
    // The mute is set before it is touched, so a touch and release with no move still write two
    // points: 0.0 at 1.99 and 1.0 at 2.0, with stepMode 1.
    rig.set ("ch0_mute", 1.0f);
    rig.touch ("ch0_mute");
    rig.release ("ch0_mute");

    EXPECT_EQ (textOf (store),
               "<AUTOMATION numPasses=\"2\" armed=\"1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\"\r\n"
               "            busArmed=\"0,0,0,0,0,0,0,0\" masterArmed=\"1\" auxArmed=\"0,1\">\r\n"
               "  <AUTOPASS_0 name=\"Pass 1\" mode=\"2\" locked=\"0\">\r\n"
               "    <LANE paramId=\"ch0_fader\" stepMode=\"0\" numEvents=\"2\" times=\"1.490000,1.600000\"\r\n"
               "          values=\"0.0000,-12.5000\" moveStarts=\"1.490000\" prePassValue=\"0\"/>\r\n"
               "    <LANE paramId=\"ch0_mute\" stepMode=\"1\" numEvents=\"2\" times=\"1.990000,2.000000\"\r\n"
               "          values=\"0.0000,1.0000\" moveStarts=\"1.990000\" prePassValue=\"0\"/>\r\n"
               "  </AUTOPASS_0>\r\n"
               "  <AUTOPASS_1 name=\"Pass 2\" mode=\"0\" locked=\"0\"/>\r\n"
               "</AUTOMATION>\r\n");
}

// Lane values are written to fewer digits than the source holds, so a value read back can differ
// from the original by up to half the last written digit. The tolerances below allow exactly that
// difference.
TEST (AutomationXmlTest, RoundTripKeepsEverythingWithinTheWrittenPrecision)
{
    AutomationTestRig source;
    source.store().setChannelArmed (5, true);
    source.store().busArmed[3] = true;
    source.addPass (AutomationPassMode::AutoOn);
    source.addPass (AutomationPassMode::Recording);
    // The comma and angle brackets in this name must survive XML escaping and come back unchanged.
    source.store().renamePass (1, "Chorus, take 2 <loud>");
    source.store().setPassLocked (0, true);

    juce::StringArray times, values;

    for (int i = 0; i < 50; ++i)
    {
        // This gives 7 decimals for times and 9 for values. For i = 1 the time is 0.1234571, which
        // is written as 0.123457, a difference of 1e-7. The value is -39.012345679, written as
        // -39.0123, a difference of about 4.6e-5. Both fall within the tolerances below.
        times.add (juce::String (0.1234567 * i + 0.0000004, 7));
        values.add (juce::String (-40.0 + 0.987654321 * i, 9));
    }

    // An empty lane in pass 1; the check below expects empty lanes not to appear in the copy.
    source.writeLane (1, "bus3_panL", {});
    {
        juce::XmlElement state ("STATE");
        source.store().writeToXml (state);
        // These lanes are added to the written XML by hand so that their values carry more digits
        // than the writer would produce. The source then reloads this XML, so it holds them at
        // full precision.
        auto* lane = state.getChildByName ("AUTOMATION")->getChildByName ("AUTOPASS_1")->createNewChildElement ("LANE");
        lane->setAttribute ("paramId", "ch5_eq_low_gain");
        lane->setAttribute ("times", times.joinIntoString (","));
        lane->setAttribute ("values", values.joinIntoString (","));
        // 0.0000004 is written as 0.000000, a difference of 4e-7, which the 5.0001e-7 tolerance
        // still allows.
        lane->setAttribute ("moveStarts", "0.0000004,2.5");
        lane->setAttribute ("prePassValue", "-3.25");
        lane = state.getChildByName ("AUTOMATION")->getChildByName ("AUTOPASS_0")->createNewChildElement ("LANE");
        lane->setAttribute ("paramId", "ch5_mute");
        lane->setAttribute ("stepMode", "1");
        lane->setAttribute ("times", "1.0,2.0");
        lane->setAttribute ("values", "1,0");
        source.store().loadFromXml (state.getChildByName ("AUTOMATION"));
    }

    AutomationTestRig copy;
    load (copy.store(), textOf (source.store()));

    const auto a = source.store().copyPasses();
    const auto b = copy.store().copyPasses();
    ASSERT_EQ (a.size(), b.size());

    for (size_t p = 0; p < a.size(); ++p)
    {
        EXPECT_EQ (a[p].name, b[p].name);
        EXPECT_EQ (a[p].mode, b[p].mode);
        EXPECT_EQ (a[p].locked, b[p].locked);

        // Counts the source lanes that have points, so the copy can be required to hold exactly
        // those lanes and no others.
        size_t lanesWithPoints = 0;

        for (const auto& [id, lane] : a[p].lanes)
        {
            if (lane.points.empty())
            {
                EXPECT_EQ (b[p].lanes.count (id), 0u) << "an empty lane is not written: " << id;
                continue;
            }

            ++lanesWithPoints;
            const auto& other = b[p].lanes.at (id);
            EXPECT_EQ (lane.stepMode, other.stepMode);
            EXPECT_EQ (lane.hasPrePassValue, other.hasPrePassValue);
            EXPECT_EQ (lane.prePassValue, other.prePassValue);
            ASSERT_EQ (lane.points.size(), other.points.size());
            ASSERT_EQ (lane.moveStarts.size(), other.moveStarts.size());

            for (size_t i = 0; i < lane.points.size(); ++i)
            {
                EXPECT_NEAR (lane.points[i].time, other.points[i].time, 5.0001e-7);   // half the last written digit
                EXPECT_NEAR (lane.points[i].value, other.points[i].value, 5.0001e-5);
            }

            for (size_t i = 0; i < lane.moveStarts.size(); ++i)
                EXPECT_NEAR (lane.moveStarts[i], other.moveStarts[i], 5.0001e-7);
        }

        EXPECT_EQ (b[p].lanes.size(), lanesWithPoints);
    }

    // Only channel 5 was armed in the source, so each of the 32 channel flags in the copy must
    // match that.
    for (int c = 0; c < 32; ++c)
        EXPECT_EQ (copy.store().channelArmed[c].load(), c == 5) << c;

    EXPECT_TRUE (copy.store().busArmed[3].load());
    // The copy's values were already rounded to the written precision, so writing them again must
    // give the same digits as the source's text.
    EXPECT_EQ (textOf (copy.store()), textOf (source.store()));
}

//==============================================================================
class AutomationXmlReaderTest : public ::testing::Test
{
protected:
    AutomationTestRig rig;
    AutomationManager& store = rig.store();

    std::vector<AutomationPass> passes() { return store.copyPasses(); }
};

// The rows show that a pass with no name attribute gets the name Pass, while an empty name stays
// empty. A negative count gives no passes, and AUTOPASS_00 does not count as index 0, so that row
// yields only one pass.
TEST_F (AutomationXmlReaderTest, PassElementsAreReadAsTheyExistAndModesAreChecked)
{
    struct Row { const char* text; std::vector<int> modes; std::vector<const char*> names; };

    const Row rows[] = {
        // A missing element is skipped; later ones are still read.
        { "<AUTOMATION numPasses='3'><AUTOPASS_0 mode='1'/><AUTOPASS_2 name='Two' mode='2'/></AUTOMATION>", { 1, 2 }, { "Pass", "Two" } },
        // A huge count does not drive a loop; only the elements that exist count.
        { "<AUTOMATION numPasses='2000000000'><AUTOPASS_0 name=''/></AUTOMATION>", { 0 }, { "" } },
        { "<AUTOMATION numPasses='-5'><AUTOPASS_0/></AUTOMATION>", {}, {} },
        // Elements beyond the declared count are not passes.
        { "<AUTOMATION numPasses='1'><AUTOPASS_0/><AUTOPASS_1/></AUTOMATION>", { 0 }, { "Pass" } },
        // Unknown modes are read as Off.
        { "<AUTOMATION numPasses='4'><AUTOPASS_0 mode='7'/><AUTOPASS_1 mode='-1'/><AUTOPASS_2 mode='x'/><AUTOPASS_3 mode='2'/></AUTOMATION>",
          { 0, 0, 0, 2 }, { "Pass", "Pass", "Pass", "Pass" } },
        // Only the exact element names count, the first one of an index.
        { "<AUTOMATION numPasses='2'><AUTOPASS_00 mode='1'/><AUTOPASS_1 mode='2'/><AUTOPASS_1 mode='1'/></AUTOMATION>", { 2 }, { "Pass" } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        // The same store is loaded row after row, and each load replaces the previous row's passes
        // entirely.
        load (store, row.text);
        const auto read = passes();
        ASSERT_EQ (read.size(), row.modes.size());

        for (size_t i = 0; i < read.size(); ++i)
        {
            EXPECT_EQ (read[i].mode, row.modes[i]);
            EXPECT_EQ (read[i].name, juce::String (row.names[i]));
        }
    }
}

// The rows show the reader's rules. A lane takes only as many points as the shorter of its two
// lists. A point is dropped if its time or value is non-finite or overflows (1e400 as a double,
// 1e39 as a float). Points and moveStarts are sorted ascending. A non-finite prePassValue leaves
// hasPrePassValue false.
TEST_F (AutomationXmlReaderTest, LanesTakeOnlyFiniteNumbersSortedByTime)
{
    struct Row
    {
        const char* lane;
        std::vector<std::pair<double, float>> points;
        std::vector<double> starts;
        bool hasPrePass;
        float prePass;
    };

    const Row rows[] = {
        { "times='1,2,3,4,5' values='1,2,3'", { { 1, 1 }, { 2, 2 }, { 3, 3 } }, {}, false, 0 },
        { "times='1,nan,3' values='1,2,3' moveStarts='2.000000,1.000000'", { { 1, 1 }, { 3, 3 } }, { 1, 2 }, false, 0 },
        { "times='inf,1e400,-inf,2' values='1,2,3,4'", { { 2, 4 } }, {}, false, 0 },
        { "times='1,2,3' values='nan,1e39,-7'", { { 3, -7 } }, {}, false, 0 },
        { "times='3,1,2' values='30,10,20'", { { 1, 10 }, { 2, 20 }, { 3, 30 } }, {}, false, 0 },
        { "times='1' values='1' prePassValue='nan'", { { 1, 1 } }, {}, false, 0 },
        { "times='1' values='1' prePassValue='1e400'", { { 1, 1 } }, {}, false, 0 },
        { "times='1' values='1' prePassValue='-4.5'", { { 1, 1 } }, {}, true, -4.5f },
        { "times='1,,2' values='5,6,7'", { { 0, 6 }, { 1, 5 }, { 2, 7 } }, {}, false, 0 },   // an empty entry reads as 0
        { "times='1' values='1' moveStarts='inf,nan,0.5'", { { 1, 1 } }, { 0.5 }, false, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.lane);
        // The paramId attribute is written before each row's attributes, so every row produces a
        // complete ch0_fader lane.
        load (store, juce::String ("<AUTOMATION numPasses='1'><AUTOPASS_0 mode='1'><LANE paramId='ch0_fader' ")
                         + row.lane + "/></AUTOPASS_0></AUTOMATION>");
        const auto read = passes();
        ASSERT_EQ (read.size(), 1u);
        const auto& lane = read[0].lanes.at ("ch0_fader");
        ASSERT_EQ (lane.points.size(), row.points.size());

        for (size_t i = 0; i < row.points.size(); ++i)
        {
            EXPECT_EQ (lane.points[i].time, row.points[i].first);
            EXPECT_EQ (lane.points[i].value, row.points[i].second);
        }

        EXPECT_EQ (lane.moveStarts, row.starts);
        EXPECT_EQ (lane.hasPrePassValue, row.hasPrePass);

        if (row.hasPrePass)
        {
            EXPECT_EQ (lane.prePassValue, row.prePass);
        }
    }
}

// Of the fader's four points, only (0, -6) has a finite time and a finite value, so that one point
// is all the lane keeps. All of master_trim's values are NaN, so its lane keeps no points and the
// parameter stays at 0.
TEST_F (AutomationXmlReaderTest, DamagedNumbersNeverReachTheParameterOrTheAudio)
{
    load (store, "<AUTOMATION numPasses='1'><AUTOPASS_0 mode='1'>"
                 "<LANE paramId='ch0_fader' times='nan,0,inf,5' values='1,-6,nan,1e400' moveStarts='nan,0' prePassValue='inf'/>"
                 "<LANE paramId='master_trim' times='0,1' values='nan,nan'/>"
                 "</AUTOPASS_0></AUTOMATION>");

    // Forty blocks, 0.25 s apart, play from 0 to 9.75 s; each one is checked for a non-finite
    // value reaching either parameter.
    for (int i = 0; i < 40; ++i)
    {
        rig.at (i * 0.25, true, 0);
        rig.drain();
        ASSERT_TRUE (std::isfinite (rig.value ("ch0_fader")));
        ASSERT_TRUE (std::isfinite (rig.value ("master_trim")));
    }

    EXPECT_NEAR (rig.value ("ch0_fader"), -6.0f, 1e-4f);
    EXPECT_EQ (rig.value ("master_trim"), 0.0f);
    EXPECT_GT (rig.console().getMeterSnapshot().masterPeakL, -100.0f);   // the tone still sounds

    // Clearing the pass: the restore value is the lane's first finite value.
    store.clearPass (0);
    rig.at (11.0, false);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch0_fader"), -6.0f, 1e-4f);
}

// An empty or missing paramId is skipped. A second element with the same id replaces the first
// whole: stepMode and prePassValue are not kept from the earlier element.
TEST_F (AutomationXmlReaderTest, LanesArmFlagsAndTheEmptyState)
{
    // Lanes: an empty id is skipped, a second element of an id starts it over.
    load (store, "<AUTOMATION numPasses='1'><AUTOPASS_0>"
                 "<LANE paramId='' times='1' values='1'/><LANE times='1' values='1'/>"
                 "<LANE paramId='ch1_pan' stepMode='1' times='1,2' values='1,2' prePassValue='3'/>"
                 "<LANE paramId='ch1_pan' times='5' values='9'/>"
                 "</AUTOPASS_0></AUTOMATION>");
    auto read = passes();
    ASSERT_EQ (read[0].lanes.size(), 1u);
    const auto& lane = read[0].lanes.at ("ch1_pan");
    EXPECT_FALSE (lane.stepMode);
    EXPECT_FALSE (lane.hasPrePassValue);
    ASSERT_EQ (lane.points.size(), 1u);
    EXPECT_EQ (lane.points[0].value, 9.0f);

    // "1,0,1" arms channels 1 and 3, disarms 2 and leaves the rest.
    for (auto& f : store.channelArmed) f.store (true);
    // Arm lists apply position by position, so channel 31 keeps the true set just above. Extra
    // busArmed entries past the eighth do not disturb the first eight. A non-numeric aux entry
    // reads as disarmed, and an element with no pass elements gives no passes.
    load (store, "<AUTOMATION armed='1,0,1' busArmed='0,1,0,0,0,0,0,0,1,1' auxArmed='x,1'/>");
    EXPECT_TRUE (store.channelArmed[0].load());
    EXPECT_FALSE (store.channelArmed[1].load());
    EXPECT_TRUE (store.channelArmed[2].load());
    EXPECT_TRUE (store.channelArmed[31].load());
    EXPECT_TRUE (store.busArmed[1].load());
    EXPECT_FALSE (store.busArmed[7].load());
    EXPECT_FALSE (store.masterArmed.load());   // a missing attribute disarms the master
    EXPECT_FALSE (store.auxArmed[0].load());
    EXPECT_TRUE (store.auxArmed[1].load());
    EXPECT_TRUE (passes().empty());

    // No element at all: no passes, no touched ids, no restores; arms stay.
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch2_fader", { { 0.0, -5.0f } });
    store.removePass (0);   // leaves a restore value behind
    rig.touch ("ch3_fader");
    // Unlike an element with no arm attributes, a null element changes no arm flags, so channel 0
    // stays armed from the load above.
    store.loadFromXml (nullptr);
    EXPECT_TRUE (passes().empty());
    EXPECT_FALSE (store.isTouched ("ch3_fader"));
    EXPECT_FALSE (store.isParameterAutomated ("ch2_fader"));
    EXPECT_TRUE (store.channelArmed[0].load());
}
