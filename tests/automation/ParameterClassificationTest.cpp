/*
 * Checks the identifier parsing that automation relies on, using one table of identifiers of every
 * kind. For each id it checks the strip code, the category, the continuous and stepped flags, and
 * that a new lane's stepMode equals the stepped flag. A second group checks that parseStripIndex
 * needs digits followed by an underscore. The last test checks that isArmedFor picks the arm flag
 * of the identifier's strip, and never arms an id whose strip is out of range or malformed.
 */
#include "automation/ParameterClassification.h"
#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

/*  What automation reads from an identifier alone, over identifiers of
    every kind: channel, bus, aux return, master, insert slots and hosted
    plug-in parameters, and malformed ones.
*/

namespace
{
    struct Row
    {
        const char* id;
        int stripCode;
        ParameterCategory category;
        bool continuous;
        bool stepped;
    };

    using C = ParameterCategory;

    // The strip codes in the table put channels at their own number, aux returns at 50 plus
    // theirs, buses at 100 plus theirs and master at 200. A known prefix with no number gives
    // 65535, and an unknown prefix gives -1. An id with an _on suffix, such as ch5_aux1_on, is
    // stepped, while the plain send level is continuous.
    const Row rows[] = {
        { "ch0_fader",        0,     C::Fader,      true,  false },
        { "ch31_pan",         31,    C::Pan,        true,  false },
        { "ch5_mute",         5,     C::Mute,       false, true },
        { "ch5_solo",         5,     C::Solo,       false, true },
        { "ch5_aux1",         5,     C::Aux,        true,  false },
        { "ch5_aux1_on",      5,     C::Aux,        false, true },
        { "ch5_aux2_on",      5,     C::Aux,        false, true },
        { "ch2_eq_low_gain",  2,     C::Eq,         true,  false },
        { "ch2_comp",         2,     C::Comp,       true,  false },
        { "ch4_preampMode",   4,     C::PreampTrim, true,  true },    // recorded by touch, played in steps
        { "ch4_preampTrim",   4,     C::PreampTrim, true,  false },
        { "ch1_inputTrimDb",  1,     C::Other,      true,  false },   // needs "_trim", case-sensitive
        { "ch1_route",        1,     C::Route,      false, true },
        { "ch0_ins3_bypass",  0,     C::Insert,     false, true },
        { "ch12_ins7_p104",   12,    C::Insert,     true,  false },
        { "bus3_fader",       103,   C::Fader,      true,  false },
        { "bus2_panL",        102,   C::Pan,        true,  false },
        { "bus0_comp_threshold", 100, C::Comp,      true,  false },
        { "bus7_route",       107,   C::Route,      false, true },
        { "aux1_fader",       51,    C::Fader,      true,  false },
        { "aux2_pan",         52,    C::Pan,        true,  false },
        { "aux2_ins1_p3",     52,    C::Insert,     true,  false },
        { "master_fader",     200,   C::Fader,      true,  false },
        { "master_trim",      200,   C::PreampTrim, true,  false },
        { "master_mute",      200,   C::Mute,       false, true },
        { "master_ins0_bypass", 200, C::Insert,     false, true },
        { "ch_fader",         65535, C::Fader,      true,  false },   // known prefix, no number
        { "bus_fader",        65535, C::Fader,      true,  false },
        { "chX_fader",        0,     C::Fader,      true,  false },   // atoi of a non-digit is 0
        { "tape_drive",       -1,    C::Other,      true,  false },
        { "",                 -1,    C::Other,      true,  false },
    };
}

TEST (ParameterClassificationTest, StripCodeCategoryAndSwitchRulesForEveryKindOfIdentifier)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_EQ (parseStripCode (row.id), row.stripCode);
        EXPECT_EQ (parameterCategory (row.id), row.category);
        EXPECT_EQ (isContinuousParameter (row.id), row.continuous);
        EXPECT_EQ (isSteppedParameter (row.id), row.stepped);

        // A fresh pass for each row, so a lane created by an earlier row cannot supply the
        // stepMode checked here.
        AutomationPass pass;
        EXPECT_EQ (pass.getOrCreateLane (row.id).stepMode, row.stepped);
    }
}

// The second argument is where the digits begin: 2 after ch, 3 after bus. Unlike parseStripCode,
// which gives 65535 for ch_fader, this returns -1 when there are no digits or no underscore after
// them.
TEST (ParameterClassificationTest, StripIndexNeedsAnUnderscoreAfterTheNumber)
{
    EXPECT_EQ (parseStripIndex ("ch12_fader", 2), 12);
    EXPECT_EQ (parseStripIndex ("ch_fader", 2), -1);
    EXPECT_EQ (parseStripIndex ("ch12", 2), -1);
    EXPECT_EQ (parseStripIndex ("bus7_x", 3), 7);
}

TEST (ParameterClassificationTest, ArmFlagsFollowTheStripOfTheIdentifier)
{
    AutomationTestRig rig;
    auto& store = rig.store();

    struct ArmRow { const char* id; std::atomic<bool>* flag; };
    // Aux ids count from 1, while the flags count from 0: aux1 maps to auxArmed[0].
    const ArmRow armRows[] = {
        { "ch0_fader", &store.channelArmed[0] },
        { "ch31_mute", &store.channelArmed[31] },
        { "ch7_ins2_p15", &store.channelArmed[7] },   // a hosted parameter follows its strip
        { "bus7_panR", &store.busArmed[7] },
        { "master_trim", &store.masterArmed },
        { "aux1_fader", &store.auxArmed[0] },
        { "aux2_pan", &store.auxArmed[1] },
    };

    // Each flag is raised and lowered again, so the initial false check shows that no other row's
    // flag arms this id.
    for (const auto& row : armRows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_FALSE (store.isArmedFor (row.id));
        row.flag->store (true);
        EXPECT_TRUE (store.isArmedFor (row.id));
        row.flag->store (false);
    }

    // Out of range or malformed: never armed, whatever is armed.
    for (auto& f : store.channelArmed) f.store (true);
    for (auto& f : store.busArmed) f.store (true);
    for (auto& f : store.auxArmed) f.store (true);

    // With every flag armed, these ids are still refused: channel 32, bus 8, aux 3 and aux 0 are
    // out of range, and the rest are malformed.
    for (const char* id : { "ch32_fader", "ch_fader", "bus8_fader", "aux3_fader", "aux0_fader", "tape_drive", "ch-1_fader" })
        EXPECT_FALSE (store.isArmedFor (id)) << id;

    // disarmAll also clears the master flag, which is not part of the arrays armed above.
    store.disarmAll();
    EXPECT_FALSE (store.isArmedFor ("ch0_fader"));
    EXPECT_FALSE (store.isArmedFor ("master_fader"));

    store.setChannelArmed (40, true);   // ignored
    store.setChannelArmed (3, true);
    EXPECT_TRUE (store.isArmedFor ("ch3_pan"));
}
