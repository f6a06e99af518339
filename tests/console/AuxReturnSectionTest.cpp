/*
 * Tests each aux return on its own, through a Returns fixture. The fixture prepares the section
 * and its stages, then runs one block of tone or silence through runInputStage and passes the
 * sounding flag it returns on to runFaderAndPan. One test checks the level gate against the open
 * sends' peak gain. The other checks that prepare puts a played return back at rest and sizes its
 * buffers.
 */
#include "console/AuxReturnSection.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The two aux returns built alone, as the engine runs them: the input
    stage, then (with no inserts between) the fader, pan and level gate.
*/

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    struct Returns
    {
        Returns()
        {
            returns.prepare (rate, blockSize);
            returns.prepareStages (rate, ConsoleUnitCharacter {}.master);
        }

        /** One block of return `r`, a tone at `level` on both sides (silence at 0). */
        juce::AudioBuffer<float> run (int r, float level, const AuxReturnSection::Controls& controls)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            block.clear();

            if (level > 0.0f)
                for (int i = 0; i < blockSize; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        block.setSample (ch, i, TestSignals::tone (level, samplesSent + i));

            // Counting the samples already sent keeps the tone's phase continuous from one block
            // to the next.
            samplesSent += blockSize;

            // The input stage's result tells the fader stage whether this return is sounding.
            const bool sounding = returns.runInputStage (r, block, blockSize, 0.01, 0.001);
            returns.runFaderAndPan (r, block, blockSize, controls, sounding);
            return block;
        }

        AuxReturnSection returns;
        juce::int64 samplesSent = 0;
    };
}

//==============================================================================
TEST (AuxReturnSection, SilentReturnsGateFollowsItsOpenSendsAndASoundingOneOpensFully)
{
    // A silent return's level follows sendPeakGain but stops at 1, so 2.0 gives 1.0. A sounding
    // return opens to 1 even with its sends at 0.01.
    const struct { const char* what; float tone; float sendPeakGain; float level; } cases[] {
        { "silent, no send open", 0.0f, 0.0f, 0.0f },
        { "silent, a send at -6 dB", 0.0f, 0.5f, 0.5f },
        { "silent, a send above unity", 0.0f, 2.0f, 1.0f },
        { "sounding, sends nearly closed", 0.1f, 0.01f, 1.0f },
    };

    for (const auto& c : cases)
    {
        Returns section;
        AuxReturnSection::Controls controls;
        controls.sendPeakGain = c.sendPeakGain;

        section.run (1, c.tone, controls);

        EXPECT_EQ (section.returns.readings (1).level, c.level) << c.what;
        EXPECT_EQ (section.returns.readings (0).level, 0.0f) << c.what;   // the other return is untouched
    }
}

TEST (AuxReturnSection, PreparationBringsEveryReturnToRest)
{
    Returns section;
    AuxReturnSection::Controls controls;
    controls.faderDb = -10.0f;
    controls.pan = -100.0f;
    controls.sendPeakGain = 1.0f;

    // Four blocks of tone leave return 0 with a nonzero envelope and an open gate, so the
    // re-preparation below has state to clear.
    for (int b = 0; b < 4; ++b)
        section.run (0, 0.5f, controls);

    ASSERT_GT (section.returns.readings (0).inputEnvelope, 0.0);
    ASSERT_EQ (section.returns.readings (0).level, 1.0f);

    section.returns.prepare (44100.0, 300);

    const auto r = section.returns.readings (0);
    EXPECT_EQ (r.inputEnvelope, 0.0);
    EXPECT_EQ (r.level, 0.0f);
    EXPECT_EQ (r.pan, 0.0f);
    // 5 ms at 44.1 kHz is 0.005 × 44100 = 220.5, counted as 220 steps.
    EXPECT_EQ (r.faderRampSteps, 220);   // 5 ms
    EXPECT_EQ (section.returns.buffer (0).getNumSamples(), 300);
    EXPECT_EQ (section.returns.buffer (1).getNumChannels(), 2);
}
