#include "ChannelFileSlot.h"

#include "AudioFileOpening.h"
#include "ByteWindow.h"
#include "Mp3FrameScan.h"
#include "Mpg123Reader.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "engine/BlockTimings.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(_MSC_VER)
 #include <xmmintrin.h>
#endif

namespace
{
    /** The slot's lock as a block takes it: a wait for another thread's
        hold is marked in the block's timings. */
    struct BlockLock
    {
        explicit BlockLock (const juce::CriticalSection& l) noexcept : lock (l)
        {
            if (! lock.tryEnter())
            {
                BlockTimings::mark (BlockTimings::slotLockWait);
                lock.enter();
            }
        }

        ~BlockLock() { lock.exit(); }

        const juce::CriticalSection& lock;
    };

    constexpr int minScratchFrames = 64;
    constexpr int maxScratchFrames = 1 << 16;

    // Frames a resampled read needs beyond the span the output covers: two
    // before the first output instant, the interpolator's three after the
    // last, and headroom for the fractional phase.
    constexpr int resampleMarginFrames = 12;

    /** Frames read at attach, off the audio thread, so that every decoder
        has made its tables and buffers before the first block. */
    constexpr int primingFrames = 64;

    /** How far the read-ahead decodes after the play head, and the most a
        ring may hold of all the file's channels together. */
    constexpr double ringSeconds = 0.5;
    constexpr int maxRingSamples = 1 << 20;
    constexpr int minRingFrames = 1024;

    /** The least room, as a part of the ring, worth waking a decoder for
        (unless the rest of the file is less). */
    constexpr int ringRoomDivisor = 8;

    /** What a ring must hold after a block's frames before cue() calls
        the slot ready: the blocks that play while the read-ahead thread
        serves the other slots pointed somewhere new. */
    constexpr int readyLeadFrames = 2048;

    /** How long a cue waits for a ring to fill as far as its thread keeps
        it, before the lead above is enough: a slow disk or share waits
        no longer than this, or than the lead takes. */
    constexpr double settleWaitSeconds = 0.1;

    /** What the read-ahead decodes first for a slot whose ring starts
        again somewhere new: a block and the ready lead, so that every such
        slot is served soon, before any is served far. */
    constexpr int firstTurnFrames = 4096;

    /** The loop head holds this part of a ring: the blocks after a wrap
        while the ring's thread starts again after it. */
    constexpr int loopHeadDivisor = 2;

    /** An MP3 file's window of bytes for its own reader, and the most one
        turn of the read-ahead reads into it (as every audio file is read
        from the system: 32 KB at a time). */
    constexpr int ownWindowBytes = 1 << 18;
    constexpr int bytesPerTurn = 32768;

    /** How long the read-ahead thread sleeps at most when nothing is to
        be done, and at least; and without a ring at all (an attach, a cue
        and a read that finds the ring behind wake it anyway). An aimed
        window of bytes is looked at this often. */
    constexpr int longestWaitMs = 50;
    constexpr int shortestWaitMs = 4;
    constexpr int noRingWaitMs = 500;
    constexpr int windowWaitMs = 20;

    /** A hint to bring the cache line at `address` near; no effect where
        the compiler has no such hint. */
    inline void prefetch (const float* address) noexcept
    {
       #if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch (address);
       #elif defined(_M_X64) || defined(_M_IX86)
        _mm_prefetch (reinterpret_cast<const char*> (address), _MM_HINT_T0);
       #else
        juce::ignoreUnused (address);
       #endif
    }

    bool sameRate (double fileRate, double outputRate) noexcept
    {
        return std::abs (fileRate - outputRate) <= 1.0;
    }

    double usableOutputRate (double rate) noexcept
    {
        return std::isfinite (rate) && rate > 0.0 ? rate : 44100.0;
    }

    void writeSilence (float* destination, int numSamples) noexcept
    {
        if (numSamples > 0)
            juce::FloatVectorOperations::clear (destination, numSamples);
    }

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

/** The read-ahead's reader of the file, and what its turns read into: a
    turn holds it (and so the reader) while it reads, without a lock, and
    is the only one that reads through it then. */
struct ChannelFileSlot::AheadSource
{
    std::unique_ptr<juce::AudioFormatReader> reader;   // the ring's reader (none: no ring)
    const Mpg123Reader* mp3 = nullptr;                 // it, as an MP3 reader
    std::unique_ptr<juce::InputStream> bytesFile;      // the file again, for the own reader's window (none: no window)
    std::atomic<bool> inTurn { false };                // a turn reads through it now

    // A turn's frames or bytes, before they go into the ring, the loop
    // head or the window (the turn's own while it reads).
    juce::AudioBuffer<float> decoded;
    juce::HeapBlock<char> fetched;                     // bytesPerTurn, with a bytesFile

    // Under `aheadLock`: where the ring's reader gives its next frames.
    juce::uint32 epoch = 0;
    juce::int64 next = 0;
    bool loopHeadLast = false;                         // the last turn was the loop head's
    juce::int64 loopHeadFailedAt = -1;                 // a loop head whose read failed is not tried again
};

/** One piece of the read-ahead's work. */
struct ChannelFileSlot::AheadTurn
{
    enum class Kind { ring, loopHead, bytes };

    Kind kind = Kind::ring;
    std::shared_ptr<AheadSource> source;
    int channels = 0;
    juce::uint32 epoch = 0;        // the ring's epoch (ring)
    juce::int64 from = 0;          // the first frame (ring, loop head)
    int count = 0;                 // frames (ring, loop head)
    juce::int64 loopStart = 0;     // the loop head's start (loop head)
    bool moreAfter = false;        // room is left after this turn (ring)
    ByteWindow::Fill fill;         // the bytes (bytes)
    int bytesRead = 0;
    bool ok = false;
    int readError = 0;             // the system refused a read of the turn's: its error
};

ChannelFileSlot::ChannelFileSlot() = default;

ChannelFileSlot::~ChannelFileSlot()
{
    // A read-ahead thread inside a read of the file finds the slot gone
    // when it comes back; nothing here waits for it.
    if (readAheadLink != nullptr)
    {
        const std::lock_guard<std::mutex> held (readAheadLink->mutex);
        readAheadLink->slot = nullptr;
    }
}

void ChannelFileSlot::enableReadAhead (std::shared_ptr<ReadAheadLink> link) noexcept
{
    readAheadEnabled = true;
    readAheadLink = std::move (link);
    readAheadWake = readAheadLink != nullptr ? &readAheadLink->wake : nullptr;
}

//==============================================================================
juce::String ChannelFileSlot::fileNameOfPath (const juce::String& fullPath)
{
    const int lastSeparator = juce::jmax (fullPath.lastIndexOfChar ('/'), fullPath.lastIndexOfChar ('\\'));
    return fullPath.substring (lastSeparator + 1);
}

int ChannelFileSlot::scratchFramesFor (int blockSize, double fileRate, double outputRate) noexcept
{
    const double block = (double) juce::jmax (1, blockSize);
    const double downsampleFrames = 2.0 * (PolyphaseDownsampler::framesBeforeFor (fileRate / outputRate) + 1);
    const double frames = sameRate (fileRate, outputRate)
                              ? block
                              : std::ceil (block * fileRate / outputRate) + resampleMarginFrames + downsampleFrames + 1;

    return (int) juce::jlimit ((double) minScratchFrames, (double) maxScratchFrames, frames);
}

int ChannelFileSlot::framesReadBefore (const PolyphaseDownsampler& converter) noexcept
{
    return 2 + (converter.isOn() ? converter.getFramesBefore() + 1 : 0);
}

int ChannelFileSlot::resampleMargin() const noexcept
{
    return resampleMarginFrames + (downsampler.isOn() ? 2 * (downsampler.getFramesBefore() + 1) : 0);
}

void ChannelFileSlot::setUpDownsampler()
{
    double fileRate = 0.0, outputRate = 0.0;
    int capacity = 0;
    bool attached = false;

    {
        const juce::ScopedLock sl (lock);
        attached = reader != nullptr;
        fileRate = sampleRate;
        outputRate = preparedOutputRate;
        capacity = scratch.getNumSamples();
    }

    // Designed here, off the audio thread, and swapped in.
    const double ratio = fileRate / outputRate;
    PolyphaseDownsampler converter;
    std::vector<float> frames;

    if (attached && ! sameRate (fileRate, outputRate) && ratio > 1.0)
    {
        // A span's outputs read at most the span's frames and the taps.
        converter.design (ratio);
        frames.assign ((size_t) (capacity + converter.getTaps() + 32), 0.0f);
    }

    {
        const juce::ScopedLock sl (lock);
        std::swap (downsampler, converter);
        std::swap (downsampleFrames, frames);
        converterFramesBefore.store (attached && sameRate (fileRate, outputRate) ? -1 : framesReadBefore (downsampler),
                                     std::memory_order_relaxed);
    }
}

int ChannelFileSlot::ringFramesFor (int channels, double fileRate) noexcept
{
    const double wanted = std::ceil (fileRate * ringSeconds);
    const double cap = (double) (maxRingSamples / juce::jmax (1, channels));
    return (int) juce::jmax ((double) minRingFrames, juce::jmin (wanted, cap));
}

void ChannelFileSlot::growScratch (int channels, int frames)
{
    // Repeats when another thread grew the buffer in between, in a way that
    // still falls short.
    for (;;)
    {
        int haveChannels = 0, haveFrames = 0;

        {
            const juce::ScopedLock sl (lock);
            haveChannels = scratch.getNumChannels();
            haveFrames = scratch.getNumSamples();
        }

        if (channels <= haveChannels && frames <= haveFrames)
            return;

        juce::AudioBuffer<float> larger (juce::jmax (channels, haveChannels), juce::jmax (frames, haveFrames));
        larger.clear();

        {
            const juce::ScopedLock sl (lock);

            if (larger.getNumChannels() >= scratch.getNumChannels() && larger.getNumSamples() >= scratch.getNumSamples())
            {
                std::swap (scratch, larger);
                windowFrames = 0;
            }
        }

        // The smaller buffer is freed here, outside the lock.
    }
}

//==============================================================================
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

juce::int64 ChannelFileSlot::playableLength() const noexcept
{
    return ownMp3 != nullptr ? ownMp3->knownLength() : lengthInSamples;
}

void ChannelFileSlot::prepare (int maximumBlockSize, double outputSampleRate)
{
    int channels = 0;
    int frames = 0;

    {
        const juce::ScopedLock sl (lock);
        preparedBlockSize = juce::jmax (1, maximumBlockSize);
        preparedOutputRate = usableOutputRate (outputSampleRate);
        channels = numChannels;
        frames = scratchFramesFor (preparedBlockSize, sampleRate, preparedOutputRate);
    }

    if (channels > 0)
        growScratch (channels, frames);

    setUpDownsampler();
}

//==============================================================================
void ChannelFileSlot::read (float* destination, int numSamples, double positionSeconds, double outputSampleRate,
                            Reading howToRead) noexcept
{
    if (numSamples <= 0 || destination == nullptr)
        return;

    if (! isLoaded())
    {
        writeSilence (destination, numSamples);
        return;
    }

    const BlockLock sl (lock);

    if (reader == nullptr || numChannels < 1 || ! (outputSampleRate > 0.0) || ! std::isfinite (outputSampleRate))
    {
        writeSilence (destination, numSamples);
        return;
    }

    playLength = playableLength();
    reading = howToRead;
    starved = false;
    const double filePosition = sampleRate * positionSeconds;

    // On a device the own reader never reads the file: only what its
    // window holds.
    if (ownBytesStream != nullptr)
        ownBytesStream->allowFileReads (reading != Reading::realTime);

    // Whatever is read of the file from here, the block waits for.
    const OutsideFile::BlockWaitsForReads blockWaits;

    if (sameRate (sampleRate, outputSampleRate))
        readSameRate (destination, numSamples, filePosition);
    else
        readResampled (destination, numSamples, filePosition, sampleRate / outputSampleRate);

    if (reading == Reading::offline)
        return;

    if (starved)
    {
        starvedSeconds += numSamples / outputSampleRate;
        fadeInNext = true;
        behindBlocks.fetch_add (1, std::memory_order_relaxed);
    }
    else
    {
        if (fadeInNext)
        {
            const float step = 1.0f / (float) numSamples;

            for (int i = 0; i < numSamples; ++i)
                destination[i] *= step * (float) i;

            fadeInNext = false;
            starvedSeconds = 0.0;
        }

        // Caught up: the ring holds half of what it can after the play head.
        if (awaitingRing && framesAhead() >= ringFrames / 2)
            awaitingRing = false;
    }

    // A ring or window behind, or a ring running low: its thread looks now
    // rather than at its next round.
    if (readAheadWake != nullptr && (starved || (ringInUse (0) && framesAhead() < ringFrames / 2)))
        readAheadWake->signal();
}

void ChannelFileSlot::restartRing (juce::int64 frame) noexcept
{
    // Under both locks: neither thread is between its reads of the words
    // (a turn of the read-ahead's under way belongs to another source).
    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = frame;

    if (aheadSource != nullptr)
    {
        aheadSource->epoch = tailEpoch;
        aheadSource->next = frame;
    }

    awaitingRing = false;
    ringOffEpoch.store (noEpoch, std::memory_order_relaxed);
    ringHead.store (ringWord (tailEpoch, frame), std::memory_order_release);
    ringTail.store (ringWord (tailEpoch, frame), std::memory_order_release);
}

juce::int64 ChannelFileSlot::framesAhead() const noexcept
{
    const auto tail = ringTail.load (std::memory_order_acquire);
    const auto head = ringHead.load (std::memory_order_acquire);
    return epochOf (tail) == epochOf (head) ? juce::jmax ((juce::int64) 0, frameOf (head) - frameOf (tail)) : 0;
}

bool ChannelFileSlot::decodeAhead (int maxFrames, bool* hasRing)
{
    AheadTurn turn;
    AheadStep step;

    {
        const juce::ScopedLock al (aheadLock);
        const bool began = beginTurn (maxFrames, turn, step);

        if (hasRing != nullptr)
            *hasRing = step.hasRing;

        if (! began)
            return false;
    }

    readForTurn (turn);

    const juce::ScopedLock al (aheadLock);
    return finishTurn (turn);
}

ChannelFileSlot::AheadStep ChannelFileSlot::stepAhead (ReadAheadLink& link, juce::uint32 generation, int maxFrames)
{
    AheadStep step;
    AheadTurn turn;

    {
        const std::lock_guard<std::mutex> held (link.mutex);

        if (link.slot == nullptr || link.generation != generation)
        {
            step.slotGone = true;
            return step;
        }

        const juce::ScopedLock al (link.slot->aheadLock);
        step.playPoint = link.slot->ringPlayPoint();

        if (! link.slot->beginTurn (maxFrames, turn, step))
            return step;

        link.reading.store (true);
    }

    // The file is read here, with no lock held: a slow disk or a stalled
    // share holds up this thread alone.
    readForTurn (turn);

    const std::lock_guard<std::mutex> held (link.mutex);
    link.reading.store (false);

    if (link.slot == nullptr || link.generation != generation)
    {
        // The slot went, or another thread serves it now: the frames go
        // nowhere, and that thread may read through the source again.
        turn.source->inTurn.store (false);
        step.slotGone = true;
        return step;
    }

    const juce::ScopedLock al (link.slot->aheadLock);
    step.moreWork = link.slot->finishTurn (turn);
    return step;
}

bool ChannelFileSlot::beginTurn (int maxFrames, AheadTurn& turn, AheadStep& step) noexcept
{
    auto* source = aheadSource.get();
    const bool ringOn = source != nullptr && source->reader != nullptr && ringFrames > 0 && ringIsExact();
    const bool windowOn = source != nullptr && source->bytesFile != nullptr && ownBytes != nullptr;

    step.hasRing = ringOn;
    step.waitMs = ringOn ? longestWaitMs : noRingWaitMs;

    if (windowOn && ownBytes->isAimed())
        step.waitMs = juce::jmin (step.waitMs, windowWaitMs);

    if ((! ringOn && ! windowOn) || maxFrames <= 0)
        return false;

    // A turn that is still reading through the source (a thread that waits
    // for a slow disk and is no longer this slot's): nothing to do until it ends.
    if (source->inTurn.exchange (true))
        return false;

    turn.source = aheadSource;
    turn.channels = numChannels;

    // The ring: where read() has pointed it somewhere new, the reader starts
    // there.
    bool restarted = false, ringWants = false, ringLow = false;
    juce::int64 ringEnd = 0, ringRoom = 0, length = 0;

    if (ringOn)
    {
        const auto tail = ringTail.load (std::memory_order_acquire);
        const auto from = frameOf (tail);

        if (epochOf (tail) != source->epoch || source->next < from)
        {
            source->epoch = epochOf (tail);
            source->next = from;
            ringHead.store (ringWord (source->epoch, source->next), std::memory_order_release);
            restarted = true;
        }

        // read() may still take every frame from `from` on: the ring never
        // holds more than one lap after it. An MP3 file's scan may still be
        // finding frames: the ring goes as far as it has.
        length = source->mp3 != nullptr ? source->mp3->knownLength() : ringLength;
        ringEnd = juce::jmin (from + ringFrames, length);
        ringRoom = ringEnd - source->next;
        ringWants = ! ringOffIn (source->epoch) && ringRoom > 0 && (ringRoom >= ringFrames / ringRoomDivisor || ringEnd >= length);
        ringLow = ringWants && (restarted || source->next - from < ringFrames / 2);

        // Until the ring has room worth a turn, as playback makes it.
        if (! ringWants && ringEnd < length)
        {
            const auto framesToRoom = (juce::int64) (ringFrames / ringRoomDivisor) - juce::jmax ((juce::int64) 0, ringRoom);
            const auto ms = (int) (1000.0 * (double) framesToRoom / juce::jmax (1.0, sampleRate));
            step.waitMs = juce::jmin (step.waitMs, juce::jlimit (shortestWaitMs, longestWaitMs, ms));
        }
    }

    const auto planRing = [&]
    {
        // Right after a restart, a short turn: playback waits for the first
        // frames of the new place.
        turn.kind = AheadTurn::Kind::ring;
        turn.epoch = source->epoch;
        turn.from = source->next;
        turn.count = (int) juce::jmin (ringRoom, (juce::int64) (restarted ? juce::jmin (maxFrames, firstTurnFrames) : maxFrames));
        turn.moreAfter = ringRoom > turn.count;
        source->loopHeadLast = false;
        return true;
    };

    // The loop head still to fill: a few turns, once for a loop start.
    juce::int64 loopStart = -1, loopHeld = 0, loopTotal = 0;

    if (ringOn && loopHeadFrames > 0)
    {
        loopStart = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
        const auto word = loopHeadWord.load (std::memory_order_relaxed);
        loopHeld = loopStart >= 0 && loopStartOf (word) == loopStart ? loopHeldOf (word) : 0;
        loopTotal = loopStart >= 0 && loopStart != source->loopHeadFailedAt ? juce::jmin ((juce::int64) loopHeadFrames, length - loopStart) : 0;
    }

    const bool loopHeadWants = loopTotal > loopHeld;

    // A ring pointed somewhere new, or running low, comes first, taking
    // turns with the loop head while that is being filled (blocks fed
    // faster than they play keep a ring low all the time).
    if (ringLow && (! loopHeadWants || source->loopHeadLast))
        return planRing();

    // Then the own reader's window of bytes.
    if (windowOn && ownBytes->nextFill (bytesPerTurn, turn.fill))
    {
        turn.kind = AheadTurn::Kind::bytes;
        return true;
    }

    // Then the loop head, taking turns with the ring's top-ups.
    if (loopHeadWants && (! ringWants || ! source->loopHeadLast))
    {
        turn.kind = AheadTurn::Kind::loopHead;
        turn.loopStart = loopStart;
        turn.from = loopStart + loopHeld;
        turn.count = (int) juce::jmin (loopTotal - loopHeld, (juce::int64) maxFrames);
        source->loopHeadLast = true;
        return true;
    }

    if (ringWants)
        return planRing();

    source->inTurn.store (false);
    turn.source.reset();
    return false;
}

bool ChannelFileSlot::readAheadReadsItsFile() const noexcept
{
    return aheadSource != nullptr && aheadSource->inTurn.load();
}

void ChannelFileSlot::readForTurn (AheadTurn& turn) noexcept
{
    auto& source = *turn.source;
    const auto failedBefore = OutsideFile::failedReadsOnThisThread();

    if (turn.kind == AheadTurn::Kind::bytes)
    {
        turn.bytesRead = source.bytesFile->setPosition (turn.fill.from)
                             ? juce::jmax (0, source.bytesFile->read (source.fetched.get(), turn.fill.count))
                             : 0;
        turn.ok = turn.bytesRead > 0;
    }
    else
    {
        // The frames go into a buffer of the turn's own: the ring and the
        // loop head take them under the lock once the read is done.
        source.decoded.setSize (turn.channels, turn.count, false, false, true);
        source.decoded.clear();
        turn.ok = source.reader->read (source.decoded.getArrayOfWritePointers(), turn.channels, turn.from, turn.count);
    }

    // A decoder may report success over a read the system refused (it
    // fills in silence): the frames are not the file's.
    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
    {
        turn.ok = false;
        turn.bytesRead = 0;
        turn.readError = OutsideFile::lastReadErrorOnThisThread();
    }
}

void ChannelFileSlot::noteReadFailure (bool played, int error) noexcept
{
    failedReadError.store (error, std::memory_order_relaxed);
    failedSinceAttach.store (true, std::memory_order_release);
    failedReads.fetch_add (1, std::memory_order_relaxed);

    if (played)
        failedPlays.fetch_add (1, std::memory_order_relaxed);
}

bool ChannelFileSlot::finishTurn (AheadTurn& turn) noexcept
{
    auto& source = *turn.source;
    const struct TurnEnds { AheadSource& s; ~TurnEnds() { s.inTurn.store (false); } } ends { source };

    // Another file (or none) since the turn began: the frames go nowhere.
    if (turn.source != aheadSource)
        return aheadSource != nullptr;

    if (turn.readError != 0)
        noteReadFailure (false, turn.readError);

    const auto copyInto = [&turn, &source] (juce::AudioBuffer<float>& target, int targetFrames, juce::int64 firstIndex)
    {
        for (int done = 0; done < turn.count;)
        {
            const int index = (int) ((firstIndex + done) % targetFrames);
            const int piece = juce::jmin (turn.count - done, targetFrames - index);

            for (int ch = 0; ch < turn.channels; ++ch)
                juce::FloatVectorOperations::copy (target.getWritePointer (ch, index), source.decoded.getReadPointer (ch, done), piece);

            done += piece;
        }
    };

    switch (turn.kind)
    {
        case AheadTurn::Kind::bytes:
            // Nothing read (the file failed there): the next look is the
            // thread's next round, not at once.
            return ownBytes->put (turn.fill, source.fetched.get(), turn.bytesRead) && turn.bytesRead > 0;

        case AheadTurn::Kind::loopHead:
        {
            if (! turn.ok)
            {
                source.loopHeadFailedAt = turn.loopStart;
                return false;
            }

            // The loop start asked for has moved meanwhile: the next turn
            // starts its head.
            if (loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed)) != turn.loopStart)
                return true;

            // The reading thread writes the head now (for a moment): the
            // next turn plans again from what it holds then.
            const LoopHeadClaim claim (loopHeadWriting);

            if (! claim.taken)
                return true;

            const auto word = loopHeadWord.load (std::memory_order_relaxed);
            const auto held = loopStartOf (word) == turn.loopStart ? loopHeldOf (word) : 0;

            if (turn.from != turn.loopStart + held || held + turn.count > loopHeadFrames)
                return true;

            // A head for a new start: nothing of it is held before its
            // frames are written (a read() that took the old one's frames
            // meanwhile finds the word changed and drops them).
            if (held == 0)
            {
                loopHeadWord.store (loopWord (turn.loopStart, 0), std::memory_order_relaxed);
                std::atomic_thread_fence (std::memory_order_release);
            }

            copyInto (loopHead, loopHeadFrames, held);
            loopHeadWord.store (loopWord (turn.loopStart, held + turn.count), std::memory_order_release);
            return true;
        }

        case AheadTurn::Kind::ring:
        default:
        {
            // A failing read leaves what read() would make of it to read() itself.
            if (! turn.ok)
            {
                ringOffEpoch.store (turn.epoch, std::memory_order_relaxed);
                return false;
            }

            // read() pointed the ring somewhere else meanwhile: the next turn
            // starts there.
            const auto tail = ringTail.load (std::memory_order_acquire);

            if (epochOf (tail) != turn.epoch || source.epoch != turn.epoch || source.next != turn.from)
                return true;

            // read() may take every frame from the tail on, and the tail has
            // only moved on in this epoch: the frames written here (after
            // the head, less than a lap after the tail when the turn began)
            // are none it may still take.
            copyInto (ring, ringFrames, turn.from);
            source.next += turn.count;
            ringHead.store (ringWord (source.epoch, source.next), std::memory_order_release);
            return turn.moreAfter;
        }
    }
}

bool ChannelFileSlot::ringIsExact() const noexcept
{
    return (ownMp3 == nullptr || ownMp3->restartsAreExact()) && (aheadMp3 == nullptr || aheadMp3->restartsAreExact());
}

bool ChannelFileSlot::takeFromRing (int offset, int count) noexcept
{
    if (! ringInUse (count) || ! ringHolds (readerNext, readerNext + count))
        return false;

    for (int done = 0; done < count;)
    {
        const auto frame = readerNext + done;
        const int index = (int) (frame % ringFrames);
        const int piece = juce::jmin (count - done, ringFrames - index);

        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (scratch.getWritePointer (ch, offset + done), ring.getReadPointer (ch, index), piece);

        done += piece;
    }

    readerNext += count;
    tailFrame = readerNext;
    cueEpoch = noEpoch;   // playback has reached a tail a cue placed ahead
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
    return true;
}

void ChannelFileSlot::redirectRing() noexcept
{
    if (ringFrames <= 0)
        return;

    // Still on the way: the ring's thread started from tailFrame not long
    // before, and will soon be past the play head.
    if (readerNext >= tailFrame && readerNext < tailFrame + ringFrames / 2)
        return;

    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = readerNext;
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
}

void ChannelFileSlot::pull (int offset, int count) noexcept
{
    if (takeAhead (offset, count))
        return;

    float* channels[maxChannels];

    // Where only the ring may serve (fetch() found it holding the frames,
    // and they were taken from it after all), the frames stay silent.
    if ((reading == Reading::realTime || (reading == Reading::live && awaitingRing)) && ringInUse (count))
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (scratch.getWritePointer (ch, offset), count);

        readerNext += count;
        starved = true;
        return;
    }

    BlockTimings::mark (BlockTimings::ownDecode);

    // A reader that fails, or reports success without decoding, must leave
    // silence behind, never samples of an earlier read.
    for (int ch = 0; ch < numChannels; ++ch)
    {
        channels[ch] = scratch.getWritePointer (ch, offset);
        juce::FloatVectorOperations::clear (channels[ch], count);
    }

    const auto failedBefore = OutsideFile::failedReadsOnThisThread();

    if (! reader->read (channels, numChannels, readerNext, count))
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

    // The system refused a read: whatever the decoder made of it is not
    // the file's.
    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

        noteReadFailure (true, OutsideFile::lastReadErrorOnThisThread());
    }

    readerNext += count;
    ownNext = readerNext;

    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
        windowFaultyBefore = readerNext;

    // The window did not hold every byte the decoder asked for: what it
    // decoded is not the file's, and it stands nowhere it can go on from.
    if (ownBytesStream != nullptr && ownBytesStream->takeShortRead())
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

        ownMp3->startAfreshAtNextRead();
        ownNext = -1;
        starved = true;
    }

    redirectRing();
}

juce::int64 ChannelFileSlot::pullStart (juce::int64 from) const noexcept
{
    // Forward, a short way: decoding on costs less than a jump.
    const int capacity = scratch.getNumSamples();
    return readerNext < 0 || from < readerNext || from - readerNext > capacity ? from : readerNext;
}

int ChannelFileSlot::framesHeldFrom (juce::int64 first) const noexcept
{
    return windowFrames > 0 && first >= windowStart && first < windowStart + windowFrames
               ? (int) (windowStart + windowFrames - first)
               : 0;
}

bool ChannelFileSlot::ringHolds (juce::int64 start, juce::int64 end) const noexcept
{
    const auto head = ringHead.load (std::memory_order_acquire);
    return epochOf (head) == tailEpoch && start >= tailFrame && end <= frameOf (head);
}

juce::int64 ChannelFileSlot::loopHeadStartFor (double seconds) const noexcept
{
    if (! (seconds >= 0.0) || ! std::isfinite (seconds))
        return -1;

    // Exactly the first frame that a read at the loop start takes (the
    // frame sameRateSpan() or resampledSpan() starts from): a play from the
    // loop start, or one that passes it, reads the head's frames from its
    // first on, and keeps them (feedLoopHead()).
    const double position = seconds * sampleRate;
    const int before = converterFramesBefore.load (std::memory_order_relaxed);

    if (before < 0)
        return (juce::int64) std::round (position);

    return juce::jmax ((juce::int64) 0, (juce::int64) position - before);
}

juce::int64 ChannelFileSlot::loopHeadHeld (juce::uint64 word) const noexcept
{
    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
    return loopHeadFrames > 0 && start >= 0 && loopStartOf (word) == start ? loopHeldOf (word) : 0;
}

bool ChannelFileSlot::aheadHolds (juce::int64 start, juce::int64 end) const noexcept
{
    if (ringHolds (start, end))
        return true;

    // From the loop head, and past its end from the ring.
    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto headEnd = headStart + loopHeadHeld (word);

    if (start < headStart || start >= headEnd)
        return false;

    return end <= headEnd || ringHolds (headEnd, end);
}

bool ChannelFileSlot::takeUpLoopHead (juce::int64 start, juce::int64 end) noexcept
{
    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto held = loopHeadHeld (word);

    // Only a whole head: its thread has done with it, and the ring has the
    // blocks it covers to start again after it.
    if (held < juce::jmin ((juce::int64) loopHeadFrames, ringLength - headStart) || start < headStart || end > headStart + held)
        return false;

    // The ring goes on after the head, in a new epoch unless it is on its
    // way there already; the reads until then take the head's frames.
    const auto headEnd = headStart + held;

    if (! (tailFrame == headEnd && cueEpoch == tailEpoch && ! ringOffIn (tailEpoch)))
    {
        tailEpoch = (tailEpoch + 1) & epochMask;
        tailFrame = headEnd;
        cueEpoch = tailEpoch;
        ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);

        if (readAheadWake != nullptr)
            readAheadWake->signal();
    }

    cueFrom = start;
    awaitingRing = false;
    return true;
}

void ChannelFileSlot::feedLoopHead (juce::int64 from, int offset, int count) noexcept
{
    // Renders and slots without read-ahead have no head to keep; a file
    // whose restarts are not exact keeps off it.
    if (reading == Reading::offline || loopHeadFrames <= 0 || count <= 0 || ! ringIsExact())
        return;

    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));

    if (start < 0)
        return;

    const auto total = juce::jmin ((juce::int64) loopHeadFrames, ringLength - start);
    const auto heldNow = [this, start]
    {
        const auto word = loopHeadWord.load (std::memory_order_acquire);
        return loopStartOf (word) == start ? loopHeldOf (word) : (juce::int64) -1;
    };

    // Only frames that go on where the head ends (or, for a head not begun,
    // its first frame on): nothing when the play head is elsewhere.
    const auto extends = [&] (juce::int64 held)
    {
        const auto next = start + juce::jmax ((juce::int64) 0, held);
        return held < total && from <= next && next < from + count;
    };

    if (! extends (heldNow()))
        return;

    // Never waits: the read-ahead thread writes the head for a moment only,
    // and then from where it ends, which covers these frames.
    const LoopHeadClaim claim (loopHeadWriting);

    if (! claim.taken)
        return;

    auto held = heldNow();

    if (! extends (held))
        return;

    // A head for a new start: nothing of it is held before its frames are
    // written (as the read-ahead starts one).
    if (held < 0)
    {
        held = 0;
        loopHeadWord.store (loopWord (start, 0), std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
    }

    const auto next = start + held;
    const int frames = (int) juce::jmin (from + count - next, total - held);
    const int source = offset + (int) (next - from);

    for (int ch = 0; ch < juce::jmin (numChannels, loopHead.getNumChannels()); ++ch)
        juce::FloatVectorOperations::copy (loopHead.getWritePointer (ch, (int) held), scratch.getReadPointer (ch, source), frames);

    loopHeadWord.store (loopWord (start, held + frames), std::memory_order_release);
}

bool ChannelFileSlot::takeAhead (int offset, int count) noexcept
{
    if (takeFromRing (offset, count))
        return true;

    if (! ringInUse (count))
        return false;

    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto headEnd = headStart + loopHeadHeld (word);

    if (readerNext < headStart || readerNext >= headEnd)
        return false;

    const int fromHead = (int) juce::jmin ((juce::int64) count, headEnd - readerNext);

    if (fromHead < count && ! ringHolds (headEnd, readerNext + count))
        return false;

    const int index = (int) (readerNext - headStart);

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::copy (scratch.getWritePointer (ch, offset), loopHead.getReadPointer (ch, index), fromHead);

    // The read-ahead started another head while these frames were copied
    // (the loop start moved and back): they may be torn.
    std::atomic_thread_fence (std::memory_order_acquire);

    if (loopHeadWord.load (std::memory_order_relaxed) != word)
        return false;

    readerNext += fromHead;
    return fromHead == count || takeFromRing (offset + fromHead, count - fromHead);
}

void ChannelFileSlot::keepLoopStartReady (double loopStartSeconds) noexcept
{
    const double wanted = loopStartSeconds >= 0.0 && std::isfinite (loopStartSeconds) ? loopStartSeconds : -1.0;

    if (loopStartWanted.load (std::memory_order_relaxed) == wanted)
        return;

    loopStartWanted.store (wanted, std::memory_order_relaxed);

    if (readAheadWake != nullptr && wanted >= 0.0)
        readAheadWake->signal();
}

bool ChannelFileSlot::holdsLoopStart() const noexcept
{
    const juce::ScopedLock al (aheadLock);
    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
    const auto word = loopHeadWord.load (std::memory_order_acquire);

    return start >= 0 && loopHeadFrames > 0 && loopStartOf (word) == start
        && loopHeldOf (word) >= juce::jmin ((juce::int64) loopHeadFrames, ringLength - start);
}

bool ChannelFileSlot::ownBytesReady (juce::int64 start, juce::int64 end) noexcept
{
    const auto bytes = ownMp3->bytesForRead (start, (int) juce::jmin ((juce::int64) std::numeric_limits<int>::max(), end - start));

    if (bytes.isEmpty())
        return true;

    ownBytes->aim (bytes.getStart());
    return ownBytes->holds (bytes.getStart(), bytes.getEnd());
}

void ChannelFileSlot::awaitRing (juce::int64 start, juce::int64 end, double leadSeconds) noexcept
{
    awaitingRing = true;

    // On its way: the ring's thread decodes from the tail on, and the tail
    // stands before the frames (or a little after, when it was placed ahead
    // of a play head that is on its way to it).
    if ((start >= tailFrame && end <= tailFrame + ringFrames) || (cueEpoch == tailEpoch && start >= cueFrom && start < tailFrame))
        return;

    // Anywhere else the ring starts again at the frames, or, when the thread
    // could not keep up with playback, that far ahead of them.
    const auto lead = (juce::int64) std::ceil (juce::jlimit (0.0, 60.0, leadSeconds) * sampleRate);
    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = juce::jmin (start + lead, juce::jmax ((juce::int64) 0, playLength - 1));
    cueEpoch = lead > 0 ? tailEpoch : noEpoch;
    cueFrom = start;
    windowFrames = 0;
    readerNext = tailFrame;
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
}

bool ChannelFileSlot::fetch (juce::int64 first, int count) noexcept
{
    const int capacity = scratch.getNumSamples();
    const int have = framesHeldFrom (first);

    // The frames of the last read from `first` on move to the front.
    if (const int shift = (int) (first - windowStart); have > 0 && shift > 0)
        for (int ch = 0; ch < numChannels; ++ch)
            std::memmove (scratch.getWritePointer (ch), scratch.getReadPointer (ch, shift), (size_t) have * sizeof (float));

    windowStart = first;
    windowFrames = have;

    if (have == 0)
        windowFaultyBefore = 0;

    if (have >= count)
    {
        keepWindowInLoopHead();
        return true;
    }

    const juce::int64 from = first + have;
    const auto start = pullStart (from);

    // Live, after a jump, and in real time always, a file the ring serves
    // is read from the ring or not at all until the ring has caught up.
    const bool ringOnly = reading == Reading::realTime || (reading == Reading::live && awaitingRing);

    if (ringOnly && ringInUse (capacity) && ! aheadHolds (start, first + count))
    {
        starved = true;
        awaitRing (start, first + count, starvedSeconds);
        return false;
    }

    // On a device, an MP3 file's own reader decodes only what its window holds.
    if (reading == Reading::realTime && ! ringInUse (capacity) && ownBytes != nullptr && ! ownBytesReady (start, first + count))
    {
        starved = true;
        return false;
    }

    readerNext = start;

    while (readerNext < from && ! starved)
        pull (have, (int) juce::jmin (from - readerNext, (juce::int64) (capacity - have)));

    if (! starved)
        pull (have, count - have);

    if (starved)
    {
        windowFrames = 0;
        return false;
    }

    windowFrames = count;
    keepWindowInLoopHead();
    return true;
}

void ChannelFileSlot::keepWindowInLoopHead() noexcept
{
    // The frames the window holds past any a failed read left silent.
    const auto from = juce::jmax (windowStart, windowFaultyBefore);
    const auto end = windowStart + windowFrames;

    if (from < end)
        feedLoopHead (from, (int) (from - windowStart), (int) (end - from));
}

int ChannelFileSlot::usableCapacity() const noexcept
{
    return scratch.getNumChannels() >= numChannels ? scratch.getNumSamples() : 0;
}

int ChannelFileSlot::maxResampledSpan (int capacity, int numSamples, double ratio, int margin) noexcept
{
    // The longest span of output whose frames fit into the read buffer.
    int maxSpan = (int) std::floor ((double) (capacity - margin) / ratio);

    while (maxSpan > 0 && std::floor ((double) maxSpan * ratio) + margin > (double) capacity)
        --maxSpan;

    while (maxSpan < numSamples && std::floor ((double) (maxSpan + 1) * ratio) + margin <= (double) capacity)
        ++maxSpan;

    return maxSpan;
}

bool ChannelFileSlot::sameRateSpan (double filePosition, int numSamples, int capacity, juce::int64& first, int& count) const noexcept
{
    // Round half away from zero; NaN and positions past the end read nothing.
    const double rounded = std::round (filePosition);

    if (! (rounded < (double) playLength) || capacity < 1)
        return false;

    first = rounded > 0.0 ? (juce::int64) rounded : 0;
    count = (int) juce::jmin (playLength - first, (juce::int64) juce::jmin (numSamples, capacity));
    return true;
}

bool ChannelFileSlot::resampledSpan (double filePosition, int numSamples, double ratio, juce::int64& start,
                                     double& frac, juce::int64& first, int& count) const noexcept
{
    if (! (filePosition < (double) playLength))
        return false;

    const bool fromStart = filePosition < 0.0;
    start = fromStart ? 0 : (juce::int64) filePosition;
    frac = fromStart ? 0.0 : filePosition - (double) start;
    first = juce::jmax ((juce::int64) 0, start - framesReadBefore (downsampler));
    count = (int) juce::jmin (playLength - first, (juce::int64) std::floor ((double) numSamples * ratio) + resampleMargin());
    return true;
}

bool ChannelFileSlot::cue (int numSamples, double positionSeconds, double outputSampleRate, double leadSeconds,
                           Reading howToRead) noexcept
{
    if (numSamples <= 0 || ! isLoaded())
        return true;

    const BlockLock sl (lock);

    // The caller fades the files in from the block that finds them ready.
    fadeInNext = false;
    starvedSeconds = 0.0;

    // Without a ring in use the slot's own reader serves every read, on a
    // device from its window of bytes (when it has one).
    const bool fromWindow = howToRead == Reading::realTime && ownBytes != nullptr;

    if (reader == nullptr || numChannels < 1 || ! (outputSampleRate > 0.0) || ! std::isfinite (outputSampleRate)
        || (! ringInUse (0) && ! fromWindow))
        return true;

    playLength = playableLength();
    const double filePosition = sampleRate * positionSeconds;
    const int capacity = usableCapacity();
    juce::int64 first = 0;
    int count = 0;

    if (sameRate (sampleRate, outputSampleRate))
    {
        if (! sameRateSpan (filePosition, numSamples, capacity, first, count))
            return true;
    }
    else
    {
        const double ratio = sampleRate / outputSampleRate;
        juce::int64 start = 0;
        double frac = 0.0;

        if (! resampledSpan (filePosition, juce::jmin (numSamples, maxResampledSpan (capacity, numSamples, ratio, resampleMargin())),
                             ratio, start, frac, first, count))
            return true;
    }

    // Where the reads from this block on take their frames from the ring:
    // after the frames scratch holds, or, when it holds the whole block,
    // where the last read stopped.
    const int have = framesHeldFrom (first);
    const auto end = first + count;
    const auto start = have >= count ? juce::jmax (end, readerNext) : pullStart (first + have);

    // A block larger than the ring, or a file kept off it: the slot's own
    // reader serves it, on a device once its window holds the bytes of
    // this block and a few more.
    if (! ringInUse (capacity))
    {
        if (! fromWindow || start >= playLength)
            return true;

        const bool ready = ownBytesReady (start, juce::jmin (juce::jmax (start, end) + readyLeadFrames, playLength));

        if (! ready && readAheadWake != nullptr)
            readAheadWake->signal();

        return ready;
    }

    // Nothing left to read, or the slot's own reader goes on where it
    // stands (the start after an attach): no jump.
    if (start >= playLength || start == ownNext)
        return true;

    // Ready when the ring holds this block's frames and a few blocks' more:
    // playback must not run dry while the ring's thread serves the other
    // slots pointed somewhere new.
    const auto lead = juce::jmin ((juce::int64) readyLeadFrames, (juce::int64) ringFrames - count);
    auto readyEnd = juce::jmax (start, end) + lead;

    // Early in the wait, ready only once the ring is as full as its thread
    // keeps it (the rest is less than the room worth waking it for): the
    // thread is then done with the jump, and the first blocks do not play
    // beside the refill of every ring, a thread decoding flat out on
    // another core, which makes each of them measurably dearer.
    if (leadSeconds < settleWaitSeconds)
        readyEnd = juce::jmax (readyEnd, tailFrame + ringFrames - ringFrames / ringRoomDivisor);

    readyEnd = juce::jmin (readyEnd, playLength);

    if (ringHolds (start, readyEnd))
    {
        prefetchRing (start, juce::jmax (start, end));
        return true;
    }

    // The loop head holds the place (a wrap to the loop's start, or a
    // locate there): in at once, and the ring goes on after it.
    if (takeUpLoopHead (start, juce::jmin (juce::jmax (start, end) + lead, playLength)))
        return true;

    awaitRing (start, readyEnd, leadSeconds);

    if (readAheadWake != nullptr)
        readAheadWake->signal();

    return false;
}

void ChannelFileSlot::prefetchRing (juce::int64 start, juce::int64 end) const noexcept
{
    constexpr int floatsPerLine = 64 / (int) sizeof (float);

    // The read buffer the frames are copied to too, idle while the slot waited.
    const int copied = (int) juce::jmin (end - start, (juce::int64) scratch.getNumSamples());

    for (int ch = 0; ch < juce::jmin (numChannels, scratch.getNumChannels()); ++ch)
        for (int i = 0; i < copied; i += floatsPerLine)
            prefetch (scratch.getReadPointer (ch, i));

    for (auto frame = start; frame < end;)
    {
        const int index = (int) (frame % ringFrames);
        const int piece = (int) juce::jmin (end - frame, (juce::int64) (ringFrames - index));

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* samples = ring.getReadPointer (ch, index);

            for (int i = 0; i < piece; i += floatsPerLine)
                prefetch (samples + i);

            prefetch (samples + piece - 1);
        }

        frame += piece;
    }
}

void ChannelFileSlot::copySource (float* destination, int offset, int count) const noexcept
{
    const int source = sourceChannel.load (std::memory_order_relaxed);

    if (juce::isPositiveAndBelow (source, numChannels) || numChannels == 1)
    {
        juce::FloatVectorOperations::copy (destination, scratch.getReadPointer (juce::isPositiveAndBelow (source, numChannels) ? source : 0, offset), count);
        return;
    }

    const float meanScale = 1.0f / (float) numChannels;
    juce::FloatVectorOperations::copyWithMultiply (destination, scratch.getReadPointer (0, offset), meanScale, count);

    for (int ch = 1; ch < numChannels; ++ch)
        juce::FloatVectorOperations::addWithMultiply (destination, scratch.getReadPointer (ch, offset), meanScale, count);
}

void ChannelFileSlot::readSameRate (float* destination, int numSamples, double filePosition) noexcept
{
    const int capacity = usableCapacity();
    juce::int64 frame = 0;
    int firstCount = 0;   // the loop below takes each piece's count afresh

    if (! sameRateSpan (filePosition, numSamples, capacity, frame, firstCount))
    {
        writeSilence (destination, numSamples);
        return;
    }

    int written = 0;

    // One piece normally; more only when the block outgrows the prepared size.
    while (written < numSamples && frame < playLength)
    {
        const int count = (int) juce::jmin (playLength - frame, (juce::int64) juce::jmin (numSamples - written, capacity));

        if (! fetch (frame, count))
            break;

        copySource (destination + written, 0, count);

        written += count;
        frame += count;
    }

    writeSilence (destination + written, numSamples - written);
}

void ChannelFileSlot::readResampled (float* destination, int numSamples, double filePosition, double ratio) noexcept
{
    const int maxSpan = maxResampledSpan (usableCapacity(), numSamples, ratio, resampleMargin());

    if (maxSpan < 1)
    {
        writeSilence (destination, numSamples);
        return;
    }

    int done = 0;

    while (done < numSamples)
    {
        const int span = juce::jmin (numSamples - done, maxSpan);

        // Each span starts from the absolute position, so the interpolation
        // phase is the one a single read would have had.
        const bool reachedEnd = resampleSpan (destination + done, span, filePosition + ratio * (double) done, ratio);
        done += span;

        if (reachedEnd)
            break;
    }

    writeSilence (destination + done, numSamples - done);
}

bool ChannelFileSlot::resampleSpan (float* destination, int numSamples, double filePosition, double ratio) noexcept
{
    juce::int64 start = 0, first = 0;
    double frac = 0.0;
    int count = 0;

    if (! resampledSpan (filePosition, numSamples, ratio, start, frac, first, count))
    {
        writeSilence (destination, numSamples);
        return true;
    }

    if (! fetch (first, count))
    {
        writeSilence (destination, numSamples);
        return true;
    }

    // The outputs whose instants lie before the file's end play; after its
    // last frame the file is silence, which the interpolation reads there.
    int playing = juce::jlimit (0, numSamples, (int) std::ceil (((double) (playLength - start) - frac) / ratio));

    while (playing > 0 && (double) start + (ratio * (double) (playing - 1) + frac) >= (double) playLength)
        --playing;

    while (playing < numSamples && (double) start + (ratio * (double) playing + frac) < (double) playLength)
        ++playing;

    int written = 0;

    if (downsampler.isOn() && ratio == downsampler.getRatio())
    {
        downsample (destination, playing, (double) start + frac, first, count);
        written = playing;
    }
    else
    {
        int spanFrames = count;

        if (first + count >= playLength)
        {
            const int silence = juce::jmin (3, usableCapacity() - count);

            for (int ch = 0; ch < numChannels && silence > 0; ++ch)
                juce::FloatVectorOperations::clear (scratch.getWritePointer (ch, count), silence);

            spanFrames += juce::jmax (0, silence);
        }

        const int source = sourceChannel.load (std::memory_order_relaxed);
        const bool singleChannel = juce::isPositiveAndBelow (source, numChannels);
        const float divisor = singleChannel ? 1.0f : (float) numChannels;

        written = LagrangeResampler::resample (scratch.getArrayOfReadPointers() + (singleChannel ? source : 0),
                                               singleChannel ? 1 : numChannels, divisor, spanFrames,
                                               (int) (start - first), frac, ratio, destination, playing);
    }

    if (written < numSamples)
    {
        writeSilence (destination + written, numSamples - written);
        return true;
    }

    return false;
}

void ChannelFileSlot::downsample (float* destination, int numSamples, double filePosition, juce::int64 first,
                                  int count) noexcept
{
    if (numSamples <= 0)
        return;

    // The frames the outputs read: the channel played (or the mean of all),
    // silence outside the file.
    const double lastInstant = filePosition + downsampler.getRatio() * (double) (numSamples - 1);
    const auto firstFrame = (juce::int64) std::floor (filePosition) - downsampler.getFramesBefore();
    const auto endFrame = (juce::int64) std::floor (lastInstant) - downsampler.getFramesBefore() + downsampler.getTaps();

    if (endFrame - firstFrame > (juce::int64) downsampleFrames.size())
    {
        jassertfalse;
        writeSilence (destination, numSamples);
        return;
    }

    float* frames = downsampleFrames.data();
    const juce::int64 held = juce::jlimit (firstFrame, endFrame, first);
    const juce::int64 heldEnd = juce::jlimit (held, endFrame, first + (juce::int64) count);

    std::fill (frames, frames + (held - firstFrame), 0.0f);

    if (heldEnd > held)
        copySource (frames + (held - firstFrame), (int) (held - first), (int) (heldEnd - held));

    std::fill (frames + (heldEnd - firstFrame), frames + (endFrame - firstFrame), 0.0f);

    downsampler.process (frames, firstFrame, filePosition, destination, numSamples);
}
