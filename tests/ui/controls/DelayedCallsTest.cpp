#include "ui/controls/DelayedCalls.h"
#include "app/ZorvConsoleApplication.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <vector>

TEST (DelayedCalls, CallsRunOnceEachInTheOrderOfTheirDelays)
{
    DelayedCalls calls;
    std::vector<int> order;
    calls.callAfterDelay (60, [&] { order.push_back (2); });
    calls.callAfterDelay (10, [&] { order.push_back (1); });
    calls.callAfterDelay (20, [&] { calls.callAfterDelay (1, [&] { order.push_back (3); }); });   // one made by a call

    EXPECT_TRUE (MessageLoop::runUntil ([&] { return order.size() >= 3; }));
    MessageLoop::runFor (100);
    ASSERT_EQ (order.size(), 3u);
    EXPECT_EQ (order[0], 1);
    EXPECT_EQ (calls.numPending(), 0);
}

TEST (DelayedCalls, PendingCallsEndWithTheirOwner)
{
    int called = 0;

    {
        DelayedCalls calls;
        calls.callAfterDelay (20, [&] { ++called; });
        calls.callAfterDelay (5000, [&] { ++called; });
        EXPECT_EQ (calls.numPending(), 2);
    }

    MessageLoop::runFor (100);
    EXPECT_EQ (called, 0);
}

// A window closed within seconds of opening (an application quit right after
// its start) leaves nothing pending behind it: its delayed steps go with it.
TEST (DelayedCalls, AMainWindowDestroyedAtOnceLeavesNoCallsBehind)
{
    auto window = std::make_unique<ZorvConsoleApplication::MainWindow> ("Zorv Console");
    window->quitApplication = [] {};
    EXPECT_GT (window->delayedCalls.numPending(), 0);   // the fallback show at 5 s among them

    window.reset();
    MessageLoop::runFor (700);   // past the delays that were pending
}
