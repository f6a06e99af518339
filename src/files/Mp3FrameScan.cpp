#include "Mp3FrameScan.h"

#include "OutsideFile.h"
#include "platform/Platform.h"

#include <mpg123.h>

#include <cstdio>
#include <thread>

std::atomic<Mp3FrameScan::ReadHook> Mp3FrameScan::readHook { nullptr };

namespace
{
    /** Bytes read from the file at a time while the headers are scanned:
        the library asks for a frame's header and its body apart. */
    constexpr int scanBufferBytes = 1 << 16;

    /** Bytes a damaged stream is searched for the next frame header before
        the rest counts as no audio: a garbage file cannot be scanned for long. */
    constexpr long resyncLimitBytes = 65536;

    /** The fewest bytes a frame can take: sizes the table of frame starts
        for the largest file. A stream of smaller frames ends where the
        table is full. */
    constexpr juce::int64 smallestFrameBytes = 16;

    /** Waiting readers are told of progress every so many frames. */
    constexpr juce::int64 framesBetweenSignals = 256;

    /** What a frame header says, as far as the stream's chain of frames
        goes: its format and its length in bytes (0 for free format). */
    struct FrameHeader
    {
        int version = 0, layer = 0, rateIndex = 0;
        bool mono = false;
        int bytes = 0;

        bool sameFormatAs (const FrameHeader& other) const noexcept
        {
            return version == other.version && layer == other.layer && rateIndex == other.rateIndex && mono == other.mono;
        }
    };

    /** Reads the four header bytes of a frame; false when they are no MPEG
        audio header. */
    bool parseFrameHeader (const juce::uint8* b, FrameHeader& header) noexcept
    {
        if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
            return false;

        const int versionBits = (b[1] >> 3) & 3;     // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
        const int layerBits = (b[1] >> 1) & 3;       // 1: III, 2: II, 3: I
        const int bitrateIndex = b[2] >> 4;
        const int rateIndex = (b[2] >> 2) & 3;
        const int padding = (b[2] >> 1) & 1;

        if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3)
            return false;

        static constexpr int kbps[5][15] = {
            { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },   // MPEG 1 layer I
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },      // MPEG 1 layer II
            { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },       // MPEG 1 layer III
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },      // MPEG 2 and 2.5 layer I
            { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } };         // MPEG 2 and 2.5 layers II, III
        static constexpr int rates[3] = { 44100, 48000, 32000 };

        const bool mpeg1 = versionBits == 3;
        const int layer = 4 - layerBits;
        const int rate = rates[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
        const int bitrate = 1000 * kbps[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][bitrateIndex];

        header.version = versionBits;
        header.layer = layer;
        header.rateIndex = rateIndex;
        header.mono = (b[3] >> 6) == 3;
        header.bytes = bitrate == 0 ? 0
                     : layer == 1   ? (12 * bitrate / rate + padding) * 4
                     : layer == 3 && ! mpeg1 ? 72 * bitrate / rate + padding
                                             : 144 * bitrate / rate + padding;
        return true;
    }

    struct HandleDeleter
    {
        void operator() (mpg123_handle* handle) const
        {
            mpg123_close (handle);
            mpg123_delete (handle);
        }
    };

    /** Scans that are under way or held by a reader, by file. */
    struct ScanRegistry
    {
        struct Entry
        {
            juce::String path;
            juce::int64 bytes = 0;
            juce::int64 modified = 0;
            std::weak_ptr<Mp3FrameScan> scan;
        };

        std::mutex lock;
        std::vector<Entry> entries;

        static ScanRegistry& instance()
        {
            static ScanRegistry registry;
            return registry;
        }
    };
}

//==============================================================================
/** The scanning thread's view of the stream and of the chain of frames. */
struct Mp3FrameScan::Scanner
{
    explicit Scanner (juce::InputStream& source) : stream (source, scanBufferBytes) {}

    juce::BufferedInputStream stream;
    juce::int64 total = 0;
    mpg123_handle* handle = nullptr;

    /** The first frame had no readable header of a fixed size: the frames
        are taken as the library found them. */
    bool freeFormat = false;
    FrameHeader first;

    // The chain at the last two frames taken.
    juce::int64 lastOffset = 0;
    int lastBytes = 0;                    // the last frame's length when it is of the stream's format
    bool lastButOneChained = false;       // the frame before it ends where the last one starts
    juce::int64 firstBreak = -1;          // the first frame that does not end where the next starts

    // The last frame that ends a run of three chained ones: the end of the audio so far.
    juce::int64 chainEnd = 0;
    juce::int64 chainEndByte = 0;

    bool headerAt (juce::int64 offset, FrameHeader& header)
    {
        // Just behind the library's place in the stream: in the buffer.
        const auto saved = stream.getPosition();
        juce::uint8 bytes[4] {};
        const bool read = stream.setPosition (offset) && stream.read (bytes, 4) == 4;
        stream.setPosition (saved);
        return read && parseFrameHeader (bytes, header);
    }

    static long readCallback (void* context, void* buffer, size_t bytes)
    {
        auto& self = *static_cast<std::pair<Mp3FrameScan*, Scanner*>*> (context);
        auto& scan = *self.first;
        auto& scanner = *self.second;

        if (auto* hook = readHook.load())
            hook (scanner.stream.getPosition());

        scan.takeNewFrames (scanner);

        if (scan.stopRequested.load (std::memory_order_relaxed))
            return -1;

        const auto wanted = (int) juce::jmin (bytes, (size_t) std::numeric_limits<int>::max());
        return (long) juce::jmax (0, scanner.stream.read (buffer, wanted));
    }

    static long seekCallback (void* context, long offset, int whence)
    {
        auto& scanner = *static_cast<std::pair<Mp3FrameScan*, Scanner*>*> (context)->second;
        juce::int64 target = offset;

        if (whence == SEEK_CUR)
            target += scanner.stream.getPosition();
        else if (whence == SEEK_END)
            target += scanner.total;

        if (target < 0 || ! scanner.stream.setPosition (target))
            return -1;

        return (long) scanner.stream.getPosition();
    }
};

//==============================================================================
mpg123_handle* Mp3FrameScan::newLibraryHandle (long extraFlags, long indexSize)
{
    static const bool initialised = [] { mpg123_init(); return true; }();
    juce::ignoreUnused (initialised);

    int error = MPG123_OK;
    auto* handle = mpg123_new (nullptr, &error);

    if (handle == nullptr)
        return nullptr;

    mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET | extraFlags, 0.0);
    mpg123_param (handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_param (handle, MPG123_RESYNC_LIMIT, resyncLimitBytes, 0.0);
    mpg123_param (handle, MPG123_INDEX_SIZE, indexSize, 0.0);

    mpg123_format_none (handle);
    const long* rates = nullptr;
    size_t numRates = 0;
    mpg123_rates (&rates, &numRates);

    for (size_t i = 0; i < numRates; ++i)
        mpg123_format (handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    return handle;
}

std::shared_ptr<Mp3FrameScan> Mp3FrameScan::forFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const auto bytes = file.getSize();
    const auto modified = file.getLastModificationTime().toMilliseconds();

    auto& registry = ScanRegistry::instance();
    const std::lock_guard<std::mutex> held (registry.lock);
    auto& entries = registry.entries;

    entries.erase (std::remove_if (entries.begin(), entries.end(), [] (const ScanRegistry::Entry& e) { return e.scan.expired(); }),
                   entries.end());

    for (auto& entry : entries)
        if (entry.path == path && entry.bytes == bytes && entry.modified == modified)
            if (auto scan = entry.scan.lock())
                return scan;

    auto opening = OutsideFile::open (file, OutsideFile::largestAudioFileBytes, "an audio file");

    if (! opening.ok())
        return nullptr;

    std::shared_ptr<Mp3FrameScan> scan (new Mp3FrameScan());
    scan->ownStream = std::move (opening.stream);

    // The scanning thread holds the scan while it runs (a read of a slow or
    // stalled share may take long, or never end), and the readers hold it
    // through a handle whose end asks that thread to stop: the last reader
    // to go (an unload, a new session, a quit) never waits for a read.
    std::thread ([scan]
    {
        Platform::useCrashStackOnThisThread();
        scan->run (*scan->ownStream);
        scan->ownStream.reset();
    }).detach();

    struct Readers
    {
        explicit Readers (std::shared_ptr<Mp3FrameScan> s) : scan (std::move (s)) {}
        ~Readers() { scan->stopRequested.store (true); }

        std::shared_ptr<Mp3FrameScan> scan;

        JUCE_DECLARE_NON_COPYABLE (Readers)
    };

    auto readers = std::make_shared<Readers> (scan);
    std::shared_ptr<Mp3FrameScan> forReaders (readers, scan.get());
    entries.push_back ({ path, bytes, modified, forReaders });
    return forReaders;
}

std::shared_ptr<Mp3FrameScan> Mp3FrameScan::scanNow (juce::InputStream& stream)
{
    std::shared_ptr<Mp3FrameScan> scan (new Mp3FrameScan());
    scan->run (stream);
    return scan;
}

Mp3FrameScan::~Mp3FrameScan() = default;

void Mp3FrameScan::waitFor (juce::int64 frames) const
{
    std::unique_lock<std::mutex> held (waitLock);
    progressed.wait (held, [this, frames] { return hasFinished() || framesKnown() >= frames; });
}

//==============================================================================
void Mp3FrameScan::run (juce::InputStream& source)
{
    source.setPosition (0);
    Scanner scanner (source);
    scanner.total = juce::jmax ((juce::int64) 0, source.getTotalLength());
    chunks.resize ((size_t) (scanner.total / smallestFrameBytes / chunkFrames + 1));

    // A handle that finds every frame (the headers only: nothing is decoded)
    // and the stream's format, keeping every frame's start in its index.
    std::unique_ptr<mpg123_handle, HandleDeleter> handle (newLibraryHandle (0, -1024));
    std::pair<Mp3FrameScan*, Scanner*> context (this, &scanner);
    scanner.handle = handle.get();

    long streamRate = 0;
    int streamChannels = 0, encoding = 0;

    const bool opened = handle != nullptr
        && mpg123_replace_reader_handle (handle.get(), Scanner::readCallback, Scanner::seekCallback, nullptr) == MPG123_OK
        && mpg123_open_handle (handle.get(), &context) == MPG123_OK
        && mpg123_getformat (handle.get(), &streamRate, &streamChannels, &encoding) == MPG123_OK
        && encoding == MPG123_ENC_FLOAT_32 && streamRate > 0 && streamChannels >= 1 && streamChannels <= 2;

    if (opened)
    {
        rate = (int) streamRate;
        channels = streamChannels;
        frameSamples = mpg123_spf (handle.get());
    }

    const bool scanned = opened && frameSamples >= 32 && mpg123_scan (handle.get()) == MPG123_OK;

    if (opened)
        takeNewFrames (scanner);

    finish (scanner, scanned);
}

void Mp3FrameScan::takeNewFrames (Scanner& scanner)
{
    off_t* offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;

    if (mpg123_index (scanner.handle, &offsets, &step, &fill) != MPG123_OK || offsets == nullptr)
        return;

    if (step != 1)
    {
        // The index thinned itself out: the frames past here cannot be placed.
        failed.store (true, std::memory_order_release);
        stopRequested.store (true);
        return;
    }

    while (framesTaken < (juce::int64) fill && ! stopRequested.load (std::memory_order_relaxed))
        addFrame (scanner, (juce::int64) offsets[framesTaken]);
}

void Mp3FrameScan::addFrame (Scanner& scanner, juce::int64 offset)
{
    const auto k = framesTaken;
    const auto chunk = (size_t) (k >> chunkShift);

    if (chunk >= chunks.size())
    {
        stopRequested.store (true);
        return;
    }

    if (chunks[chunk] == nullptr)
        chunks[chunk].reset (new juce::int64[(size_t) chunkFrames]);

    chunks[chunk][(size_t) (k & (chunkFrames - 1))] = offset;
    ++framesTaken;

    FrameHeader header;
    const bool readable = scanner.headerAt (offset, header);

    if (k == 0)
    {
        scanner.freeFormat = ! readable || header.bytes == 0;
        scanner.first = header;
        mpeg1Layer3 = ! scanner.freeFormat && header.version == 3 && header.layer == 3;
    }

    if (scanner.freeFormat)
    {
        // Every frame before this one ends where it starts.
        if (k > 0)
            publish (k, offset);

        return;
    }

    const int bytes = readable && header.sameFormatAs (scanner.first) && header.bytes > 0 ? header.bytes : 0;
    const bool lastChained = k > 0 && scanner.lastBytes > 0 && scanner.lastOffset + scanner.lastBytes == offset;

    if (k > 0 && ! lastChained && scanner.firstBreak < 0)
        scanner.firstBreak = k - 1;

    // This frame ends a run of three chained ones: everything up to it is audio.
    if (k >= 2 && scanner.lastButOneChained && lastChained && bytes > 0)
    {
        scanner.chainEnd = k + 1;
        scanner.chainEndByte = offset + bytes;

        if (scanner.firstBreak >= 0 && scanner.firstBreak < scanner.chainEnd - 1)
            damage.store (true, std::memory_order_release);

        publish (scanner.chainEnd, juce::jmin (scanner.total, scanner.chainEndByte));
    }

    scanner.lastButOneChained = lastChained;
    scanner.lastOffset = offset;
    scanner.lastBytes = bytes;
}

void Mp3FrameScan::publish (juce::int64 frames, juce::int64 end)
{
    if (frames <= knownFrames.load (std::memory_order_relaxed))
        return;

    endByte.store (end, std::memory_order_release);
    knownFrames.store (frames, std::memory_order_release);

    if (frames - framesAtLastSignal >= framesBetweenSignals)
    {
        framesAtLastSignal = frames;
        { const std::lock_guard<std::mutex> held (waitLock); }
        progressed.notify_all();
    }
}

void Mp3FrameScan::finish (Scanner& scanner, bool scanned)
{
    const auto count = framesTaken;

    if (! scanned || count == 0)
    {
        // What was found stays playable; nothing past it is trusted.
        failed.store (true, std::memory_order_release);
    }
    else if (scanner.freeFormat)
    {
        publish (count, scanner.total);
    }
    else
    {
        // The stream ends with the last frame of a run of three chained
        // ones: frames found after it are garbage that happened to look like
        // frames. Without such a run every frame found is taken.
        const bool chainFound = count >= 3 && scanner.chainEnd > 0;
        const auto end = chainFound ? scanner.chainEnd : count;
        const auto lastEnd = chainFound             ? scanner.chainEndByte
                           : scanner.lastBytes > 0 ? scanner.lastOffset + scanner.lastBytes
                                                   : scanner.total;

        // A break in the chain before the end: frames lost to damage.
        if (scanner.firstBreak >= 0 && scanner.firstBreak < end - 1)
            damage.store (true, std::memory_order_release);

        if (end > knownFrames.load (std::memory_order_relaxed))
            publish (end, juce::jmin (scanner.total, lastEnd));
    }

    {
        const std::lock_guard<std::mutex> held (waitLock);
        finished.store (true, std::memory_order_release);
    }

    progressed.notify_all();
}
