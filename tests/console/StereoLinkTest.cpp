/*
 * Checks that linking pair 3 pans its channels 6 and 7 hard left and right and copies channel 6's
 * automation arm to 7, that a pair out of range is ignored, that clearing the full link leaves the
 * pans where they are, and which link events are logged.
 */
#include "console/ConsoleProcessor.h"
#include "engine/DiagnosticsEvents.h"
#include "support/EngineTestHelpers.h"

#include <gtest/gtest.h>

TEST (StereoLink, FullLinkPansThePairAndCopiesTheArm)
{
    ConsoleProcessor engine;
    // Only channel 6 is armed, so an arm on 7 can have come only from the link.
    engine.getAutomationManager().setChannelArmed (6, true);

    engine.setStereoFullLink (3, true);
    engine.setStereoLink (3, true);
    engine.setStereoLink (16, true);   // no such pair: ignored

    EXPECT_TRUE (engine.getConsoleModel().stereoFullLink[3]);
    EXPECT_TRUE (engine.getConsoleModel().stereoLink[3]);
    EXPECT_FLOAT_EQ (engine.rawParameterValue ("ch6_pan", 0.0f), -100.0f);
    EXPECT_FLOAT_EQ (engine.rawParameterValue ("ch7_pan", 0.0f), 100.0f);
    EXPECT_TRUE (engine.getAutomationManager().channelArmed[7].load());

    engine.setStereoFullLink (3, false);
    EXPECT_FALSE (engine.getConsoleModel().stereoFullLink[3]);
    EXPECT_FLOAT_EQ (engine.rawParameterValue ("ch7_pan", 0.0f), 100.0f);   // unlinking moves nothing

    std::vector<std::pair<int, int>> logged;
    for (const auto& e : EngineTestHelpers::eventsWithCode (engine, STEREO_LINK))
        logged.emplace_back (e.a, e.b);

    // One event for each accepted call, in call order, with pair 3 in a: the full link gives b 2,
    // the link 1 and clearing the full link 0, while pair 16 logs nothing.
    EXPECT_EQ (logged, (std::vector<std::pair<int, int>> { { 3, 2 }, { 3, 1 }, { 3, 0 } }));
}
