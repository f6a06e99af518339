#pragma once

#include "support/WatchedWavFormat.h"

/*  A WAV format whose readers count the reads made through them on each
    thread: a test stands in for the audio thread and asks how often it
    reached a file's reader itself.
*/
namespace CountingAudioFormat
{
    /** Reads made by readers of CountingWavFormat on the calling thread. */
    inline thread_local int readsOnThisThread = 0;

    /** The WAV format whose readers count their reads (and fail those
        `readFails` names). */
    class CountingWavFormat : public WatchedWavFormat
    {
    public:
        explicit CountingWavFormat (ReadFails readFailsToUse = {})
            : WatchedWavFormat ([] { ++readsOnThisThread; }, std::move (readFailsToUse))
        {
        }
    };
}
