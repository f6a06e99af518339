#include "ChannelFileSlotParts.h"

#include "AudioFileOpening.h"
#include "Mp3FrameScan.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

/*  Opening a file for a slot (off the audio thread), attaching it, clearing
    the slot, and the length of an MP3 file whose frames are still being
    found. */

using namespace FileSlotParts;

namespace
{
    /** The two readers give the same frames: the same length, or, for MP3
        readers, the same frame scan (whose length may still grow). */
    bool sameFrames (const juce::AudioFormatReader& a, const juce::AudioFormatReader& b)
    {
        const auto* mp3a = dynamic_cast<const Mpg123Reader*> (&a);
        const auto* mp3b = dynamic_cast<const Mpg123Reader*> (&b);

        if (mp3a != nullptr || mp3b != nullptr)
            return mp3a != nullptr && mp3b != nullptr && mp3a->frameScan() == mp3b->frameScan();

        return a.lengthInSamples == b.lengthInSamples;
    }

    /** A decoder makes its tables and buffers on its first read: this reads
        the first frames, off the audio thread, into firstFrames (when given),
        and returns the frame the reader gives next. */
    juce::int64 primeReader (juce::AudioFormatReader& reader, juce::AudioBuffer<float>* firstFrames = nullptr)
    {
        const int channels = (int) reader.numChannels;
        const int primed = (int) juce::jmin ((juce::int64) primingFrames, reader.lengthInSamples);
        juce::AudioBuffer<float> frames (channels, primed);
        frames.clear();

        if (! reader.read (frames.getArrayOfWritePointers(), channels, 0, primed))
            frames.clear();

        if (firstFrames != nullptr)
            std::swap (*firstFrames, frames);

        return primed;
    }
}

juce::String ChannelFileSlot::fileNameOfPath (const juce::String& fullPath)
{
    const int lastSeparator = juce::jmax (fullPath.lastIndexOfChar ('/'), fullPath.lastIndexOfChar ('\\'));
    return fullPath.substring (lastSeparator + 1);
}

bool ChannelFileSlot::attach (const juce::File& file, juce::AudioFormatManager& manager,
                              std::optional<int> newSourceChannel)
{
    return attach (file.getFullPathName(), manager, newSourceChannel);
}

/** Everything attach() reads of a file, made before the slot takes it. */
struct ChannelFileSlot::OpenedFile
{
    juce::String path, refusal;
    juce::AudioFormatManager* manager = nullptr;
    std::unique_ptr<juce::AudioFormatReader> reader;
    int channels = 0;
    double rate = 0.0;
    juce::int64 length = 0;
    juce::AudioBuffer<float> firstFrames;
    juce::int64 readerNext = 0;
    std::shared_ptr<AheadSource> source;
    juce::AudioBuffer<float> ring, loopHead;
    int ringFrames = 0, loopHeadFrames = 0;
    std::shared_ptr<ByteWindow> ownBytes;
    ByteWindowStream* ownBytesStream = nullptr;   // owned by the reader
};

juce::String ChannelFileSlot::refusalOf (const OpenedFile& opened)
{
    return opened.refusal;
}

bool ChannelFileSlot::attach (const juce::String& newPath, juce::AudioFormatManager& manager,
                              std::optional<int> newSourceChannel)
{
    return attach (openFile (newPath, manager, readAheadEnabled), newSourceChannel);
}

std::shared_ptr<ChannelFileSlot::OpenedFile> ChannelFileSlot::openFile (const juce::String& newPath, juce::AudioFormatManager& manager,
                                                                       bool withReadAhead)
{
    auto opened = std::make_shared<OpenedFile>();
    opened->path = newPath;
    opened->manager = &manager;

    // A path that is not absolute here (a Windows path read on another
    // system, say) names no file this process can open.
    if (newPath.isEmpty() || ! juce::File::isAbsolutePath (newPath))
    {
        opened->refusal = "The path is not a full path on this system.";
        return opened;
    }

    // An MP3 file plays from the start at once; its frame scan goes on
    // behind it, shared by both readers (and any other slot of the file).
    auto first = openAudioFile (juce::File (newPath), manager, CompressedCheck::required, Mp3FrameWait::firstFrames);

    if (! first.ok())
    {
        opened->refusal = first.refusal;
        return opened;
    }

    auto& newReader = opened->reader;
    newReader = std::move (first.reader);
    const int newChannels = opened->channels = (int) newReader->numChannels;
    const double newRate = opened->rate = newReader->sampleRate;
    opened->length = newReader->lengthInSamples;

    // The first frames stay in the read buffer: playing from the start
    // reads on from there, without a jump of the reader.
    opened->readerNext = primeReader (*newReader, &opened->firstFrames);

    // Only a file whose every restart gives the straight decode's bits goes
    // through the ring: its samples must not depend on which reader gave
    // them, nor on where either of them last started.
    auto* mp3 = dynamic_cast<Mpg123Reader*> (newReader.get());

    if (withReadAhead)
    {
        // The read-ahead thread's own reader, opened and checked as the
        // first one was. A file that changed in between plays from the
        // first alone.
        auto newSource = std::make_shared<AheadSource>();

        if (mp3 == nullptr || mp3->restartsAreExact())
        {
            auto second = openAudioFile (juce::File (newPath), manager, CompressedCheck::required, Mp3FrameWait::firstFrames);

            if (second.ok() && (int) second.reader->numChannels == newChannels
                && second.reader->sampleRate == newRate && sameFrames (*newReader, *second.reader))
            {
                newSource->reader = std::move (second.reader);
                newSource->mp3 = dynamic_cast<const Mpg123Reader*> (newSource->reader.get());
                primeReader (*newSource->reader);
                opened->ringFrames = ringFramesFor (newChannels, newRate);
                opened->ring.setSize (newChannels, opened->ringFrames);
                opened->ring.clear();
                opened->loopHeadFrames = opened->ringFrames / loopHeadDivisor;
                opened->loopHead.setSize (newChannels, opened->loopHeadFrames);
                opened->loopHead.clear();
            }
        }

        // An MP3 file's own reader (the one that plays a file kept off the
        // ring) reads its bytes through a window the read-ahead fetches
        // them into, from a stream of its own.
        if (mp3 != nullptr && mp3->input != nullptr)
        {
            auto bytesFile = OutsideFile::open (juce::File (newPath), OutsideFile::largestAudioFileBytes, "an audio file");

            if (bytesFile.ok())
            {
                opened->ownBytes = std::make_shared<ByteWindow> (ownWindowBytes, mp3->input->getTotalLength());
                opened->ownBytesStream = new ByteWindowStream (mp3->input, opened->ownBytes);
                mp3->input = opened->ownBytesStream;
                newSource->bytesFile = std::move (bytesFile.stream);
                newSource->fetched.malloc ((size_t) bytesPerTurn);
            }
        }

        if (newSource->reader != nullptr || newSource->bytesFile != nullptr)
            opened->source = std::move (newSource);
    }

    return opened;
}

bool ChannelFileSlot::attach (std::shared_ptr<OpenedFile> opened, std::optional<int> newSourceChannel)
{
    refusalReason.clear();

    if (opened == nullptr || opened->reader == nullptr)
    {
        refusalReason = opened != nullptr ? opened->refusal : juce::String ("The file was not opened.");
        return false;
    }

    auto newReader = std::move (opened->reader);
    auto newSource = std::move (opened->source);
    auto& newRing = opened->ring;
    auto& newLoopHead = opened->loopHead;
    auto newOwnBytes = std::move (opened->ownBytes);
    auto* newOwnBytesStream = opened->ownBytesStream;
    const auto& firstFrames = opened->firstFrames;
    const int newChannels = opened->channels;
    const double newRate = opened->rate;
    const juce::int64 newLength = opened->length;

    // A slot that reads ahead serves the ring only from a file opened for it.
    if (! readAheadEnabled)
    {
        newSource.reset();
        newRing = {};
        newLoopHead = {};
        newOwnBytes.reset();
        newOwnBytesStream = nullptr;   // reads the file itself, as nothing fills its window
    }

    const int newRingFrames = newSource != nullptr && newSource->reader != nullptr ? opened->ringFrames : 0;
    const int newLoopHeadFrames = newRingFrames > 0 ? opened->loopHeadFrames : 0;

    juce::String newName = fileNameOfPath (opened->path);
    juce::String newFullPath = opened->path;

    int blockSize = 0;
    double outputRate = 0.0;

    {
        const juce::ScopedLock sl (lock);
        blockSize = preparedBlockSize;
        outputRate = preparedOutputRate;
    }

    growScratch (newChannels, scratchFramesFor (blockSize, newRate, outputRate));

    {
        const juce::ScopedLock al (aheadLock);
        const juce::ScopedLock sl (lock);
        std::swap (reader, newReader);
        std::swap (aheadSource, newSource);
        ownMp3 = dynamic_cast<Mpg123Reader*> (reader.get());
        aheadMp3 = aheadSource != nullptr ? aheadSource->mp3 : nullptr;
        std::swap (ring, newRing);
        ringFrames = newRingFrames;
        std::swap (loopHead, newLoopHead);
        loopHeadFrames = newLoopHeadFrames;
        loopHeadWord.store (0, std::memory_order_release);
        std::swap (ownBytes, newOwnBytes);
        ownBytesStream = newOwnBytesStream;
        // An MP3 file's scan may have found more since its reader was opened
        // (or all of it).
        lengthPending = ownMp3 != nullptr && ! ownMp3->lengthIsFinal();
        lengthInSamples = ownMp3 != nullptr ? ownMp3->knownLength() : newLength;
        ringLength = lengthInSamples;
        restartRing (0);
        formatManager = opened->manager;
        std::swap (path, newFullPath);
        std::swap (fileName, newName);
        sampleRate = newRate;
        numChannels = newChannels;
        windowStart = 0;
        windowFrames = 0;
        windowFaultyBefore = 0;
        readerNext = opened->readerNext;
        ownNext = opened->readerNext;

        if (scratch.getNumChannels() >= newChannels && scratch.getNumSamples() >= firstFrames.getNumSamples())
        {
            for (int ch = 0; ch < newChannels; ++ch)
                scratch.copyFrom (ch, 0, firstFrames, ch, 0, firstFrames.getNumSamples());

            windowFrames = firstFrames.getNumSamples();
        }
        else
        {
            readerNext = -1;
        }

        if (newSourceChannel.has_value())
            sourceChannel.store (*newSourceChannel, std::memory_order_relaxed);

        failedSinceAttach.store (false, std::memory_order_release);
        loaded.store (true, std::memory_order_release);
    }

    setUpDownsampler();

    // The previous readers, ring and strings are released here, outside the
    // locks (the read-ahead's reader by a turn still reading it, when it ends).
    return true;
}

void ChannelFileSlot::clear()
{
    std::unique_ptr<juce::AudioFormatReader> oldReader;
    std::shared_ptr<AheadSource> oldSource;
    std::shared_ptr<ByteWindow> oldBytes;
    juce::AudioBuffer<float> oldRing, oldLoopHead;
    juce::String oldPath, oldName;

    {
        const juce::ScopedLock al (aheadLock);
        const juce::ScopedLock sl (lock);
        std::swap (reader, oldReader);
        std::swap (aheadSource, oldSource);
        std::swap (ownBytes, oldBytes);
        ownBytesStream = nullptr;
        ownMp3 = nullptr;
        aheadMp3 = nullptr;
        std::swap (ring, oldRing);
        ringFrames = 0;
        ringLength = 0;
        std::swap (loopHead, oldLoopHead);
        loopHeadFrames = 0;
        loopHeadWord.store (0, std::memory_order_release);
        restartRing (0);
        lengthPending = false;
        windowFrames = 0;
        readerNext = -1;
        ownNext = -1;
        std::swap (path, oldPath);
        std::swap (fileName, oldName);
        sampleRate = 44100.0;
        lengthInSamples = 0;
        numChannels = 0;
        failedSinceAttach.store (false, std::memory_order_release);
        loaded.store (false, std::memory_order_release);
    }
}

bool ChannelFileSlot::settleLength()
{
    if (! lengthPending || ownMp3 == nullptr || ! ownMp3->lengthIsFinal())
        return false;

    const auto whole = ownMp3->knownLength();

    {
        const juce::ScopedLock al (aheadLock);
        const juce::ScopedLock sl (lock);
        lengthInSamples = whole;
        ringLength = whole;
        lengthPending = false;
    }

    return true;
}

void ChannelFileSlot::waitForWholeLength()
{
    waitForFrameScan();
    settleLength();
}

bool ChannelFileSlot::waitForFrameScan() const
{
    std::shared_ptr<const Mp3FrameScan> scan;
    bool pending = false;

    {
        const juce::ScopedLock sl (lock);
        pending = lengthPending;

        if (pending && ownMp3 != nullptr)
            scan = ownMp3->frameScan();
    }

    if (scan != nullptr)
        scan->waitUntilFinished();

    return pending;
}

double ChannelFileSlot::knownSeconds() const
{
    const juce::ScopedLock sl (lock);
    return loaded.load (std::memory_order_relaxed) && sampleRate > 0.0 ? (double) playableLength() / sampleRate : 0.0;
}
