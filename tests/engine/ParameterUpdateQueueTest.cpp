#include "engine/ParameterUpdateQueue.h"
#include "support/FakePluginInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace
{
    using Applied = std::vector<std::pair<juce::AudioProcessorParameter*, float>>;

    /** Logs every value-changed message of one parameter, and whether the
        parameter already held that value when the message came. */
    struct Recorder : juce::AudioProcessorParameter::Listener
    {
        Recorder (juce::AudioProcessorParameter& p, Applied& l) : parameter (p), log (l) { parameter.addListener (this); }
        ~Recorder() override { parameter.removeListener (this); }

        void parameterValueChanged (int, float newValue) override
        {
            log.emplace_back (&parameter, newValue);

            if (parameter.getValue() != newValue)
                ++messagesBeforeValue;
        }

        void parameterGestureChanged (int, bool) override {}

        juce::AudioProcessorParameter& parameter;
        Applied& log;
        int messagesBeforeValue = 0;
    };

    std::unique_ptr<juce::AudioParameterFloat> makeParameter (const juce::String& id)
    {
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, id,
                                                            juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f);
    }

    /** An exact normalised value for the n-th update. */
    float valueFor (int n)
    {
        return (float) (n % 4096) / 4096.0f;
    }
}

class ParameterUpdateQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
        {
            parameters.push_back (makeParameter ("p" + juce::String (i)));
            recorders.push_back (std::make_unique<Recorder> (*parameters.back(), applied));
        }

        pluginA = std::make_unique<FakePluginInstance> (logA);
        pluginB = std::make_unique<FakePluginInstance> (logB);
        recorders.push_back (std::make_unique<Recorder> (*pluginA->getParameters()[0], applied));
        recorders.push_back (std::make_unique<Recorder> (*pluginB->getParameters()[0], applied));
    }

    void TearDown() override
    {
        for (auto& r : recorders)
            EXPECT_EQ (r->messagesBeforeValue, 0) << "a listener heard of a value before the parameter held it";

        recorders.clear();
    }

    juce::AudioProcessorParameter* parameter (int i) { return parameters[(size_t) i].get(); }
    juce::AudioProcessorParameter* pluginParameter (FakePluginInstance& plugin) { return plugin.getParameters()[0]; }

    /** Moves the queue's read and write ends to `offset`, so that the next
        pushes wrap round the end of the entries. */
    void advanceQueueTo (int offset)
    {
        for (int i = 0; i < offset; ++i)
            queue.push (nullptr, 0.0f);

        queue.drain();
        ASSERT_EQ (queue.getNumPending(), 0);
    }

    ParameterUpdateQueue queue;
    std::vector<std::unique_ptr<juce::AudioParameterFloat>> parameters;
    FakePluginInstance::Log logA, logB;
    std::unique_ptr<FakePluginInstance> pluginA, pluginB;
    Applied applied;
    std::vector<std::unique_ptr<Recorder>> recorders;
};

TEST_F (ParameterUpdateQueueTest, DrainAppliesUpdatesInOrderAndEmptiesTheQueue)
{
    queue.push (parameter (0), 0.25f);
    queue.push (parameter (1), 0.5f);
    queue.push (parameter (0), 0.75f);   // the later value for the same parameter wins
    queue.push (nullptr, 0.9f);          // skipped

    EXPECT_EQ (queue.getNumPending(), 4);
    EXPECT_EQ (queue.drain(), 2);
    EXPECT_EQ (queue.getNumPending(), 0);

    // Each parameter once, with its newest value, where that value stood.
    const Applied expected { { parameter (1), 0.5f }, { parameter (0), 0.75f } };
    EXPECT_EQ (applied, expected);
    EXPECT_EQ (parameter (0)->getValue(), 0.75f);
    EXPECT_EQ (parameter (1)->getValue(), 0.5f);

    // An empty queue applies nothing.
    EXPECT_EQ (queue.drain(), 0);
    EXPECT_EQ (applied.size(), expected.size());
}

TEST_F (ParameterUpdateQueueTest, ADrainGivesEachParameterItsNewestValueOnce)
{
    // An editor tick's worth of blocks, each pushing a value for every
    // automated parameter: the drain sets each parameter once, to the value
    // of the last block, and its listeners hear that one change.
    for (int block = 0; block < 12; ++block)
        for (int p = 0; p < 3; ++p)
            queue.push (parameter (p), valueFor (block * 3 + p));

    queue.push (pluginParameter (*pluginA), 0.5f);

    EXPECT_EQ (queue.drain(), 4);
    EXPECT_EQ (applied, (Applied { { parameter (0), valueFor (33) }, { parameter (1), valueFor (34) },
                                   { parameter (2), valueFor (35) }, { pluginParameter (*pluginA), 0.5f } }));

    // A purged plug-in's values are passed over, the others still land once.
    applied.clear();
    queue.push (pluginParameter (*pluginA), 0.25f);
    queue.push (parameter (0), 0.625f);
    queue.push (parameter (0), 0.75f);
    queue.push (pluginParameter (*pluginA), 0.125f);
    queue.purgePlugin (pluginA.get());
    EXPECT_EQ (queue.drain(), 1);
    EXPECT_EQ (applied, (Applied { { parameter (0), 0.75f } }));
    EXPECT_EQ (pluginParameter (*pluginA)->getValue(), 0.5f);
}

TEST_F (ParameterUpdateQueueTest, FullQueueKeepsTheLastValueOfEveryParameterUntilThereIsRoom)
{
    for (int i = 0; i < 1023; ++i)
        queue.push (parameter (i % 3), valueFor (i));

    ASSERT_EQ (queue.getNumPending(), 1023);

    // No room: kept aside, only the latest value per parameter.
    queue.push (parameter (0), 0.999f);
    queue.push (parameter (1), 0.998f);
    queue.push (parameter (0), 0.5f);
    EXPECT_EQ (queue.getNumPending(), 1023);
    EXPECT_EQ (queue.getNumKept(), 2);

    // Still full at the next block: nothing moves, nothing is lost.
    queue.retryKept();
    EXPECT_EQ (queue.getNumKept(), 2);

    EXPECT_EQ (queue.drain(), 3);
    EXPECT_EQ (applied, (Applied { { parameter (0), valueFor (1020) }, { parameter (1), valueFor (1021) },
                                   { parameter (2), valueFor (1022) } }));

    // The next push first queues what was kept, in the order it was kept.
    applied.clear();
    queue.push (parameter (2), 0.125f);
    EXPECT_EQ (queue.getNumKept(), 0);
    EXPECT_EQ (queue.getNumPending(), 3);
    EXPECT_EQ (queue.drain(), 3);
    EXPECT_EQ (applied, (Applied { { parameter (0), 0.5f }, { parameter (1), 0.998f }, { parameter (2), 0.125f } }));
    EXPECT_EQ (parameter (0)->getValue(), 0.5f);
}

TEST_F (ParameterUpdateQueueTest, KeptValuesAreRetriedWithoutANewPush)
{
    for (int i = 0; i < 1024; ++i)
        queue.push (parameter (i % 3), valueFor (i));

    ASSERT_EQ (queue.getNumKept(), 1);
    queue.drain();
    applied.clear();

    queue.retryKept();   // what the block does before its own pushes
    EXPECT_EQ (queue.getNumKept(), 0);
    EXPECT_EQ (queue.drain(), 1);
    EXPECT_EQ (applied, (Applied { { parameter (1023 % 3), valueFor (1023) } }));
}

TEST_F (ParameterUpdateQueueTest, PurgeAndDiscardAlsoReachKeptValues)
{
    for (int i = 0; i < 1023; ++i)
        queue.push (parameter (0), valueFor (i));

    queue.push (pluginParameter (*pluginA), 0.25f);
    queue.push (parameter (1), 0.75f);
    ASSERT_EQ (queue.getNumKept(), 2);

    queue.purgePlugin (pluginA.get());
    EXPECT_EQ (queue.getNumKept(), 1);

    queue.discardPending();
    queue.drain();
    applied.clear();
    queue.retryKept();
    EXPECT_EQ (queue.getNumKept(), 0);
    EXPECT_EQ (queue.drain(), 0);
    EXPECT_TRUE (applied.empty());
}

TEST_F (ParameterUpdateQueueTest, ParametersKeptBeforeADiscardAreKeptAgainAfterIt)
{
    // Values kept aside while the queue was full, then a discard (a section
    // selected): what the blocks push for the same parameters afterwards,
    // into a queue that is full again, is kept and arrives, whether the
    // queue is still full of what the discard neutralised or fills up later.
    for (const bool drainedBetween : { false, true })
    {
        SCOPED_TRACE (drainedBetween ? "full again later" : "still full of the discarded updates");
        advanceQueueTo (0);
        applied.clear();

        for (int i = 0; i < 1023; ++i)
            queue.push (parameter (0), valueFor (i));

        queue.push (parameter (1), 0.25f);
        queue.push (parameter (2), 0.375f);
        ASSERT_EQ (queue.getNumKept(), 2);

        queue.discardPending();
        queue.startBlock();
        EXPECT_EQ (queue.getNumKept(), 0);

        if (drainedBetween)
        {
            EXPECT_EQ (queue.drain(), 0);

            for (int i = 0; i < 1023; ++i)
                queue.push (parameter (0), valueFor (i));

            EXPECT_EQ (queue.drain(), 1);
            applied.clear();

            for (int i = 0; i < 1023; ++i)
                queue.push (nullptr, 0.0f);
        }

        queue.push (parameter (2), 0.625f);
        queue.push (parameter (1), 0.75f);
        EXPECT_EQ (queue.getNumKept(), 2);

        EXPECT_EQ (queue.drain(), 0);
        queue.startBlock();
        EXPECT_EQ (queue.getNumKept(), 0);
        EXPECT_EQ (queue.drain(), 2);
        EXPECT_EQ (applied, (Applied { { parameter (2), 0.625f }, { parameter (1), 0.75f } }));
        EXPECT_EQ (parameter (1)->getValue(), 0.75f);
        EXPECT_EQ (parameter (2)->getValue(), 0.625f);
    }
}

TEST_F (ParameterUpdateQueueTest, UpdatesWrappingRoundTheEndAreAppliedInOrder)
{
    advanceQueueTo (1000);

    // Entries 1000..1023, then 0..75: the third parameter's only update lies
    // before the wrap, the newest of the other two after it.
    queue.push (parameter (2), valueFor (0));

    for (int i = 1; i < 100; ++i)
        queue.push (parameter (i % 2), valueFor (i));

    EXPECT_EQ (queue.drain(), 3);
    EXPECT_EQ (applied, (Applied { { parameter (2), valueFor (0) }, { parameter (0), valueFor (98) },
                                   { parameter (1), valueFor (99) } }));

    // A full queue whose entries wrap still holds exactly 1023.
    for (int i = 0; i < 1100; ++i)
        queue.push (parameter (0), valueFor (i));

    EXPECT_EQ (queue.getNumPending(), 1023);
}

TEST_F (ParameterUpdateQueueTest, PurgePluginSkipsOnlyThatPluginsUpdatesAcrossTheWrap)
{
    for (const int offset : { 0, 1000, 1023 })
    {
        SCOPED_TRACE ("start at entry " + std::to_string (offset));
        advanceQueueTo (offset);
        applied.clear();

        Applied expected;

        for (int i = 0; i < 60; ++i)
        {
            const float value = valueFor (i + 1);

            switch (i % 4)
            {
                case 0:  queue.push (pluginParameter (*pluginA), value); break;
                case 1:  queue.push (parameter (0), value); break;
                case 2:  queue.push (pluginParameter (*pluginB), value); break;
                default: queue.push (pluginParameter (*pluginA), value); break;
            }
        }

        expected = { { parameter (0), valueFor (58) }, { pluginParameter (*pluginB), valueFor (59) } };

        queue.purgePlugin (pluginA.get());
        EXPECT_EQ (queue.getNumPending(), 60);   // purged entries are still pending

        EXPECT_EQ (queue.drain(), (int) expected.size());
        EXPECT_EQ (applied, expected);
        EXPECT_EQ (queue.getNumPending(), 0);   // and consumed by the drain
    }
}

TEST_F (ParameterUpdateQueueTest, PurgeWithoutAPluginChangesNothing)
{
    queue.push (pluginParameter (*pluginA), 0.5f);
    queue.push (parameter (1), 0.25f);
    queue.purgePlugin (nullptr);

    EXPECT_EQ (queue.drain(), 2);
    EXPECT_EQ (applied, (Applied { { pluginParameter (*pluginA), 0.5f }, { parameter (1), 0.25f } }));
}

TEST_F (ParameterUpdateQueueTest, DiscardPendingLeavesNothingToApply)
{
    for (const int offset : { 0, 1010 })
    {
        SCOPED_TRACE ("start at entry " + std::to_string (offset));
        advanceQueueTo (offset);
        applied.clear();

        for (int i = 0; i < 40; ++i)
            queue.push (i % 2 == 0 ? parameter (2) : pluginParameter (*pluginB), valueFor (i + 7));

        queue.discardPending();
        EXPECT_EQ (queue.getNumPending(), 40);
        EXPECT_EQ (queue.drain(), 0);
        EXPECT_TRUE (applied.empty());
        EXPECT_EQ (queue.getNumPending(), 0);

        // Updates pushed after the discard are applied as usual.
        queue.push (parameter (2), 0.5f);
        EXPECT_EQ (queue.drain(), 1);
        EXPECT_EQ (applied, (Applied { { parameter (2), 0.5f } }));
    }
}

TEST_F (ParameterUpdateQueueTest, ABlockUnderWayWhenADiscardLandsPushesNothingMore)
{
    // A block recalls a crossfade's values; a section is selected (the
    // discard) while it is still pushing: neither what it pushed before nor
    // what it pushes after reaches the parameters. The next block's do.
    queue.startBlock();
    queue.push (parameter (1), 0.25f);
    queue.discardPending();
    queue.push (parameter (1), 0.3f);
    queue.push (parameter (2), 0.35f);
    EXPECT_EQ (queue.drain(), 0);
    EXPECT_TRUE (applied.empty());

    queue.startBlock();
    queue.push (parameter (1), 0.75f);
    EXPECT_EQ (queue.drain(), 1);
    EXPECT_EQ (applied, (Applied { { parameter (1), 0.75f } }));
}

TEST_F (ParameterUpdateQueueTest, ProducerAndConsumerOnTwoThreadsKeepTheOrderAndLandTheLastValue)
{
    // The audio thread pushes a numbered sequence whenever it sees room while
    // the message thread drains: since draining only ever makes room, every
    // push lands; each drain gives the parameter the newest of its values,
    // so they arrive in order, and the last one arrives.
    recorders.clear();

    constexpr int total = 200000;
    std::atomic<bool> done { false };
    auto* target = parameter (0);

    struct Sequence : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float v) override
        {
            if (v <= last)
                ++outOfOrder;

            last = v;
            ++count;
        }

        void parameterGestureChanged (int, bool) override {}

        float last = 0.0f;
        int outOfOrder = 0;
        int count = 0;
    } sequence;

    target->addListener (&sequence);

    std::thread audio ([&]
    {
        for (int sent = 0; sent < total;)
        {
            if (queue.getNumPending() < ParameterUpdateQueue::capacity - 1)
                queue.push (target, (float) ++sent);
            else
                std::this_thread::yield();
        }

        done = true;
    });

    while (! done.load())
        queue.drain();

    audio.join();
    queue.drain();
    target->removeListener (&sequence);

    EXPECT_GE (sequence.count, 1);
    EXPECT_LE (sequence.count, total);
    EXPECT_EQ (sequence.outOfOrder, 0);
    EXPECT_EQ (sequence.last, (float) total);
}
