#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

/** One parameter value decided on the audio thread. */
struct ParameterUpdate
{
    juce::AudioProcessorParameter* parameter = nullptr;   // not owned; null: skipped when applied
    float value = 0.0f;                                    // normalised, 0..1
    bool alreadySet = false;                               // the block set it: the drain only tells the listeners
};

/** Parameter values decided on the audio thread (automation playback,
    restored values, section recalls, hosted plug-in automation), on their
    way to the parameter objects, whose setters must run on the message
    thread.

    Single producer, single consumer, lock-free: the audio thread pushes; the
    message thread drains, purges and discards. 1024 entries, of which at
    most 1023 can be pending; a push into a full queue is dropped.
*/
struct ParameterUpdateQueue
{
    static constexpr int capacity = 1024;

    /** Queues one update. When the queue is full the update is kept aside
        instead (the latest value per parameter, up to keptCapacity
        parameters) and queued by a later push or retryKept(), before any
        newer update: the last value of a parameter is never lost to a full
        queue. Returns false for an update dropped because a discard landed
        during its block. Audio thread; no lock, no allocation.

        `alreadySet`: the block has given the parameter its value itself
        (a hosted plug-in's automation, which the plug-in hears in the
        block it belongs to); the drain then only tells the parameter's
        listeners, so that a window showing it follows. */
    bool push (juce::AudioProcessorParameter* parameter, float value, bool alreadySet = false) noexcept;

    /** Queues what a full queue could not take, as far as it takes it now.
        Audio thread, once per block. */
    void retryKept() noexcept;

    /** The start of a block, before its first push: from here on the block's
        pushes are dropped once a discard lands, since the block decided its
        values before it. Also retries the kept updates. Audio thread. */
    void startBlock() noexcept;

    /** Updates kept aside, waiting for room. Audio thread. */
    int getNumKept() const noexcept { return keptCount; }

    static constexpr int keptCapacity = 4096;

    /** Neutralises every pending update aimed at one of the processor's
        parameters (the processor may be null). Nothing is consumed. Message
        thread, while the engine's processing is suspended, before the
        processor goes away. */
    void purgePlugin (const juce::AudioProcessor* processor) noexcept;

    /** Neutralises every pending update, drops the kept ones at the
        producer's next push and whatever the block under way still pushes.
        Nothing is consumed. Message thread; does nothing while another
        thread holds the consumer side (the values are that thread's). */
    void discardPending() noexcept;

    /** Applies the pending updates (setValue, then
        sendValueChangedMessageToListeners; only the latter for an update
        the block had already set) and consumes them all, the
        neutralised ones included. A parameter with several pending updates
        takes only its newest one: its listeners hear where it ends, once,
        in the place of that update among the others. Returns how many were
        applied. The consumer's thread: the message thread, or the thread
        that holds the consumer side through claimConsumer(); while one
        thread holds it, a drain on any other thread applies nothing and
        returns 0. */
    int drain();

    /** Whether a drain is applying updates on the calling thread (its
        parameters' listeners are hearing it). */
    static bool isApplyingOnThisThread() noexcept;

    /** Makes the calling thread the only consumer until releaseConsumer():
        an offline render, which produces and applies the updates of each
        block itself. Returns once a drain under way on another thread has
        ended; no drain elsewhere starts after that. */
    void claimConsumer() noexcept;

    /** Gives the consumer side back to the message thread. Called by the
        thread that claimed it. */
    void releaseConsumer() noexcept;

    /** Whether a thread other than the caller holds the consumer side. */
    bool isClaimedElsewhere() const noexcept;

    /** Whether the parameter of an update pushed and not yet drained
        satisfies predicate (const juce::AudioProcessorParameter&); the
        neutralised ones are passed over. The consumer's thread. */
    template <typename Predicate>
    bool anyPending (Predicate&& predicate)
    {
        bool found = false;

        forEachPending (fifo.getNumReady(), [&] (const ParameterUpdate& update)
        {
            found = found || (update.parameter != nullptr && predicate (*update.parameter));
        });

        return found;
    }

    /** Updates pushed and not yet drained. */
    int getNumPending() const noexcept { return fifo.getNumReady(); }

    /** Where the audio thread's next update stands in the order of every
        update the queue hands over, the kept ones included: it has been
        applied once getNumConsumed() reaches this number, unless a discard
        (getNumDiscards() moved) took it. Audio thread. */
    uint64_t getNextPushNumber() const noexcept { return appendedCount + (uint64_t) keptCount + 1; }

    /** How many updates the consumer has applied or passed over so far. Any thread. */
    uint64_t getNumConsumed() const noexcept { return consumedCount.load(); }

    /** How many discards the message thread has asked for so far. Any thread. */
    uint32_t getNumDiscards() const noexcept { return discards.load(); }

    juce::AbstractFifo fifo { capacity };
    ParameterUpdate entries[capacity];

private:
    // Producer side only (the audio thread), apart from purgePlugin, which
    // runs while processing is suspended.
    ParameterUpdate kept[keptCapacity];
    int keptCount = 0;
    uint64_t appendedCount = 0;                     // producer: updates that went into the queue
    std::atomic<uint64_t> consumedCount { 0 };      // written by the consumer after each drain
    static constexpr int keptIndexSize = 2 * keptCapacity;
    int keptIndex[keptIndexSize] {};   // open addressing by parameter: slot + 1, 0 for none
    std::atomic<bool> discardRequested { false };   // set by the message thread, taken by the producer
    std::atomic<uint32_t> discards { 0 };           // counted by the message thread
    uint32_t discardsAtBlockStart = 0;              // producer: the count its block started under
    bool inBlocks = false;                          // producer: startBlock() marks its blocks
    std::atomic<std::thread::id> claimant {};       // the thread holding the consumer side; none: the message thread
    std::atomic<bool> drainingUnclaimed { false };  // a drain without a claim is under way

    int applyPending();

    // The consumer's scratch for one drain: the pending entries in order and
    // whether each is its parameter's newest, found through an open-address
    // set of the parameters seen, stamped per drain instead of cleared.
    ParameterUpdate* drained[capacity] {};
    bool newest[capacity] {};
    static constexpr int seenSize = 2 * capacity;
    const juce::AudioProcessorParameter* seenParameters[seenSize] {};
    uint32_t seenStamps[seenSize] {};
    uint32_t drainStamp = 0;

    /** True the first time a parameter is seen in the current drain. */
    bool firstSighting (const juce::AudioProcessorParameter* parameter) noexcept;

    bool append (const ParameterUpdate& update) noexcept;
    void keep (const ParameterUpdate& update) noexcept;
    int findKeptSlot (const juce::AudioProcessorParameter* parameter) const noexcept;
    void reindexKept() noexcept;

    /** Calls fn on the oldest `count` pending entries, in order, without
        consuming them. */
    template <typename Fn>
    void forEachPending (int count, Fn&& fn)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (count, start1, size1, start2, size2);

        for (int i = 0; i < size1; ++i)
            fn (entries[start1 + i]);

        for (int i = 0; i < size2; ++i)
            fn (entries[start2 + i]);
    }
};
