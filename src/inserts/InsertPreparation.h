#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

/*  Preparing a new hosted instance (its bus layout, rate and block size,
    prepareToPlay, a first block, its state) within a time limit.

    A plug-in runs its preparation on the thread that asks for it, and the
    framework's VST3 host asks on the message thread: one that never comes
    back would take the whole window with it. So the message thread hands the
    preparation to a thread of its own and waits for it, at most the limit.
    While it waits the message thread runs nothing, and the preparing thread
    acts as the message thread for the framework (whose VST3 host takes the
    message thread's lock for a preparation; the lock of a thread that is the
    message thread is its own). The message thread takes the role back when
    the preparation ends or the limit has passed.

    A preparation that has not ended by then is given up: its thread is left
    inside the plug-in and its instance kept alive, untouched, until the
    process ends (neither can be taken back from the plug-in safely). The
    plug-in is remembered, and is never prepared again in this process.
*/
namespace InsertPreparation
{
    enum class Outcome { prepared, timedOut };

    /** What prepares an instance. `givenUp` turns true once the wait for it
        has ended without it: check it between steps, and do nothing more
        once it is set. */
    using Steps = std::function<void (juce::AudioPluginInstance&, const std::atomic<bool>& givenUp)>;

    /** Runs `steps` on `instance`. On the message thread (with nobody else
        holding its role) they run on a thread of their own and are waited for
        up to limitMs; anywhere else they run on the calling thread, without a
        limit. On timedOut `instance` is empty: the instance belongs to the
        steps' thread for good, and `identifier` (the plug-in's description
        identifier) is remembered as hung. */
    Outcome run (const juce::String& identifier, std::unique_ptr<juce::AudioPluginInstance>& instance,
                 Steps steps, int limitMs);

    /** Whether the plug-in with this identifier did not come back from a
        preparation in this process. Any thread. */
    bool hasHung (const juce::String& identifier);

    /** How many instances were given up in this process. Any thread. */
    int numGivenUp();
}
