#include "CompressedFileCheck.h"

#include "platform/HelperProcess.h"
#include "platform/Platform.h"
#include "Mpg123Reader.h"
#include "OutsideFile.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <fcntl.h>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    constexpr int maxChannels = 64;
    constexpr double maxSampleRate = 1.0e6;
    constexpr juce::int64 readAheadMargin = 1 << 16;   // more than any reader buffers ahead

    CompressedFileVerdict refused (const juce::String& why) { return { false, why }; }

    //==============================================================================
    /** Walks every FLAC frame with libFLAC and compares its header with the
        STREAMINFO block: the reader that plays the file sizes its buffers
        from STREAMINFO and copies as many channels as it names. */
    struct FlacFrameCheck
    {
        juce::InputStream* input = nullptr;
        bool gotInfo = false;
        unsigned channels = 0, sampleRate = 0, bits = 0, maxBlockSize = 0;
        juce::String problem;

        static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
        {
            auto& self = *static_cast<FlacFrameCheck*> (data);
            const int got = self.input->read (buffer, (int) juce::jmin (*bytes, (size_t) 1 << 20));
            *bytes = (size_t) juce::jmax (0, got);
            return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }

        static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data)
        {
            auto& self = *static_cast<FlacFrameCheck*> (data);

            if (block->type == FLAC__METADATA_TYPE_STREAMINFO && ! self.gotInfo)
            {
                self.gotInfo = true;
                self.channels = block->data.stream_info.channels;
                self.sampleRate = block->data.stream_info.sample_rate;
                self.bits = block->data.stream_info.bits_per_sample;
                self.maxBlockSize = block->data.stream_info.max_blocksize;
            }
        }

        static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const[], void* data)
        {
            auto& self = *static_cast<FlacFrameCheck*> (data);
            const auto& h = frame->header;

            if (! self.gotInfo)
                self.problem = "The FLAC file has no STREAMINFO block.";
            else if (h.channels != self.channels)
                self.problem = "A FLAC frame has " + juce::String (h.channels) + " channels where the file has "
                             + juce::String (self.channels) + ".";
            else if (h.sample_rate != self.sampleRate)
                self.problem = "A FLAC frame has another sample rate than the file.";
            else if (h.bits_per_sample != self.bits)
                self.problem = "A FLAC frame has another sample size than the file.";
            else if (h.blocksize > self.maxBlockSize)
                self.problem = "A FLAC frame is longer than the file's largest block.";

            return self.problem.isEmpty() ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                          : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }

        static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
    };

    juce::String checkFlacFrames (juce::InputStream& input)
    {
        FlacFrameCheck check;
        check.input = &input;

        auto* decoder = FLAC__stream_decoder_new();

        if (decoder == nullptr)
            return "The FLAC decoder could not be made.";

        if (FLAC__stream_decoder_init_stream (decoder, FlacFrameCheck::read, nullptr, nullptr, nullptr, nullptr,
                                              FlacFrameCheck::write, FlacFrameCheck::metadata, FlacFrameCheck::error,
                                              &check) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        {
            FLAC__stream_decoder_delete (decoder);
            return "The FLAC decoder could not be made.";
        }

        FLAC__stream_decoder_process_until_end_of_stream (decoder);
        FLAC__stream_decoder_delete (decoder);

        if (check.problem.isEmpty() && ! check.gotInfo)
            return "The FLAC file has no STREAMINFO block.";

        return check.problem;
    }

    //==============================================================================
    /** Compares every link of a (chained) Ogg Vorbis file with the first: the
        reader that plays it keeps the first link's channel count and rate. */
    juce::String checkOggLinks (juce::InputStream& input)
    {
        ov_callbacks callbacks;
        callbacks.read_func = [] (void* ptr, size_t size, size_t count, void* source) -> size_t
        {
            const auto bytes = juce::jmin (size * count, (size_t) 1 << 24);
            const int got = static_cast<juce::InputStream*> (source)->read (ptr, (int) bytes);
            return size > 0 ? (size_t) juce::jmax (0, got) / size : 0;
        };
        callbacks.seek_func = [] (void* source, ogg_int64_t offset, int whence) -> int
        {
            auto* in = static_cast<juce::InputStream*> (source);

            if (whence == SEEK_CUR)
                offset += in->getPosition();
            else if (whence == SEEK_END)
                offset += in->getTotalLength();

            return in->setPosition (offset) ? 0 : -1;
        };
        callbacks.close_func = nullptr;
        callbacks.tell_func = [] (void* source) -> long
        {
            return (long) static_cast<juce::InputStream*> (source)->getPosition();
        };

        OggVorbis_File file;

        if (ov_open_callbacks (&input, &file, nullptr, 0, callbacks) != 0)
            return "The file is not a readable Ogg Vorbis file.";

        juce::String problem;
        const long links = ov_streams (&file);
        const vorbis_info* first = ov_info (&file, 0);

        if (first == nullptr)
            problem = "The file is not a readable Ogg Vorbis file.";

        for (long link = 1; link < links && problem.isEmpty(); ++link)
        {
            const vorbis_info* info = ov_info (&file, (int) link);

            if (info == nullptr || info->channels != first->channels || info->rate != first->rate)
                problem = "The Ogg file is a chain of parts with different channel counts or sample rates.";
        }

        ov_clear (&file);
        return problem;
    }

    //==============================================================================
    std::unique_ptr<juce::AudioFormat> formatFor (AudioFileKind kind)
    {
        switch (kind)
        {
            case AudioFileKind::flac:      return std::make_unique<juce::FlacAudioFormat>();
            case AudioFileKind::oggVorbis: return std::make_unique<juce::OggVorbisAudioFormat>();
            case AudioFileKind::mp3:       return std::make_unique<juce::MP3AudioFormat>();
            case AudioFileKind::wav:
            case AudioFileKind::aiff:
            case AudioFileKind::unknown:   break;
        }

        return {};
    }

    /** Decodes every frame in order through the reader that plays the file. */
    /** Decodes the frames [part / parts, (part + 1) / parts) of the file's
        length in order through the reader that plays the file (all of it
        for one part). */
    juce::String decodeEverything (std::unique_ptr<juce::AudioFormatReader> reader, const juce::String& formatName,
                                   int part = 0, int parts = 1, const CheckProgress& progress = {})
    {
        if (reader == nullptr)
            return "The file cannot be read as a " + formatName + ".";

        if (reader->numChannels < 1 || reader->numChannels > (unsigned int) maxChannels
            || ! (reader->sampleRate >= 1.0 && reader->sampleRate <= maxSampleRate))
            return "The file's channel count or sample rate cannot be played.";

        if (reader->lengthInSamples <= 0)
            return "The file holds no audio that can be read.";

        constexpr int blockFrames = 1 << 15;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, blockFrames);
        const auto end = reader->lengthInSamples * (part + 1) / parts;

        for (juce::int64 frame = reader->lengthInSamples * part / parts; frame < end; frame += blockFrames)
        {
            const int count = (int) juce::jmin ((juce::int64) blockFrames, end - frame);
            reader->read (&buffer, 0, count, frame, true, true);

            // The decoder reads ahead of what it has decoded: what lies more
            // than its read-ahead behind the stream's position is done.
            if (progress != nullptr)
                progress (juce::jmax ((juce::int64) 0, reader->input->getPosition() - readAheadMargin));
        }

        return {};
    }

    juce::String decodeEverything (juce::AudioFormat& format, std::unique_ptr<juce::InputStream> input,
                                   int part = 0, int parts = 1, const CheckProgress& progress = {})
    {
        return decodeEverything (std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (input.release(), true)),
                                 format.getFormatName(), part, parts, progress);
    }

    /** Runs work (part, parts) for every part side by side; the first
        problem found, or empty. */
    juce::String inParts (int parts, const std::function<juce::String (int part, int parts)>& work)
    {
        std::vector<juce::String> problems ((size_t) parts);
        std::vector<std::thread> workers;

        for (int part = 0; part < parts; ++part)
            workers.emplace_back ([&problems, &work, part, parts]
            {
                Platform::useCrashStackOnThisThread();
                problems[(size_t) part] = work (part, parts);
            });

        for (auto& worker : workers)
            worker.join();

        for (const auto& problem : problems)
            if (problem.isNotEmpty())
                return problem;

        return {};
    }

    /** An Ogg Vorbis file decoded in parts side by side: its reader seeks
        cheaply (by bisection over the pages), so each part is read by its
        own reader from where the previous one ends. */
    juce::String decodeOggInParts (const InputStreamOpener& open)
    {
        return inParts (4, [&open] (int part, int parts)
        {
            auto input = open();

            if (input == nullptr)
                return juce::String ("The file cannot be opened.");

            juce::OggVorbisAudioFormat ogg;
            return decodeEverything (ogg, std::move (input), part, parts);
        });
    }

    //==============================================================================
    /** Start offsets of the MPEG frames that follow one another from the
        first one (after an ID3v2 tag), up to the first byte that does not
        start a frame. */
    std::vector<juce::int64> mpegFrameStarts (const juce::MemoryBlock& data)
    {
        const auto* bytes = static_cast<const juce::uint8*> (data.getData());
        const auto size = (juce::int64) data.getSize();
        juce::int64 p = 0;

        if (size >= 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3')
            p = 10 + (((juce::int64) bytes[6] & 0x7F) << 21 | ((juce::int64) bytes[7] & 0x7F) << 14
                      | ((juce::int64) bytes[8] & 0x7F) << 7 | ((juce::int64) bytes[9] & 0x7F))
                   + ((bytes[5] & 0x10) != 0 ? 10 : 0);

        while (p < size && bytes[p] == 0)
            ++p;

        std::vector<juce::int64> starts;

        while (p + 4 <= size)
        {
            const int length = mpegFrameLength (bytes + p);

            if (length < 4)
                break;

            starts.push_back (p);
            p += length;
        }

        return starts;
    }

    /** An MP3 file decoded in parts side by side: each part is the stream of
        whole frames from one frame to another, read by its own reader, and
        starts a few frames before the previous part ends, so that every
        frame is also decoded with the bit reservoir it borrows from. The
        first part begins at the file's start, the last runs to its end. */
    constexpr int overlapFrames = 8;   // the bit reservoir reaches back at most 511 bytes

    juce::String decodeMp3InParts (const InputStreamOpener& open)
    {
        constexpr int parts = 4;
        constexpr int minFramesToSplit = 2000;  // under a minute: one reader

        auto input = open();
        juce::MemoryBlock data;

        if (input == nullptr)
            return "The file cannot be opened.";

        input->readIntoMemoryBlock (data);
        input.reset();

        const auto starts = mpegFrameStarts (data);
        juce::MP3AudioFormat mp3;

        if ((int) starts.size() < minFramesToSplit)
            return decodeEverything (mp3, std::make_unique<juce::MemoryInputStream> (data, false));

        const auto frames = (juce::int64) starts.size();

        return inParts (parts, [&data, &starts, frames] (int part, int count)
        {
            const auto firstFrame = part * frames / count;
            const auto endFrame = (part + 1) * frames / count;
            const auto from = part == 0 ? (juce::int64) 0 : starts[(size_t) juce::jmax ((juce::int64) 0, firstFrame - overlapFrames)];
            const auto to = part == count - 1 ? (juce::int64) data.getSize() : starts[(size_t) endFrame];

            juce::MP3AudioFormat format;
            return decodeEverything (format, std::make_unique<juce::MemoryInputStream> (static_cast<const char*> (data.getData()) + from,
                                                                                        (size_t) (to - from), false));
        });
    }

    InputStreamOpener openerOf (const juce::File& file)
    {
        return [file]() -> std::unique_ptr<juce::InputStream>
        {
            return OutsideFile::open (file, OutsideFile::largestAudioFileBytes).stream;
        };
    }

    /** What a verdict is kept for: the file's name, size and times, its
        inode and change time (which no program can set back after it
        changed the file), and a hash of its first 256 kB, its last 64 kB
        and 32 slices in between (its headers and a sample of its frames). */
    struct FileIdentity
    {
        juce::int64 size = 0, modified = 0, inode = 0, changed = 0;
        juce::uint64 hash = 0;

        juce::String toString() const
        {
            return juce::String (size) + "\t" + juce::String (modified) + "\t" + juce::String (inode) + "\t"
                   + juce::String (changed) + "\t" + juce::String::toHexString ((juce::int64) hash);
        }
    };

    FileIdentity identityOf (const juce::File& file)
    {
        FileIdentity identity;
        struct stat info {};

        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return identity;

        identity.size = (juce::int64) info.st_size;
        identity.modified = (juce::int64) info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
        identity.inode = (juce::int64) info.st_ino;
        identity.changed = (juce::int64) info.st_ctim.tv_sec * 1000000000 + info.st_ctim.tv_nsec;

        auto opening = OutsideFile::open (file, OutsideFile::largestAudioFileBytes);

        if (! opening.ok())
            return identity;

        auto& in = *opening.stream;
        const auto length = in.getTotalLength();
        juce::uint64 hash = 0xcbf29ce484222325ull;   // FNV-1a
        std::vector<char> buffer ((size_t) juce::jlimit ((juce::int64) 1, (juce::int64) 1 << 18, length));

        const auto add = [&] (juce::int64 from, int bytes)
        {
            in.setPosition (juce::jlimit ((juce::int64) 0, length, from));
            const int got = in.read (buffer.data(), juce::jmin (bytes, (int) buffer.size()));

            for (int i = 0; i < got; ++i)
                hash = (hash ^ (juce::uint8) buffer[(size_t) i]) * 0x100000001b3ull;
        };

        add (0, 1 << 18);

        if (length > (1 << 18))
        {
            for (int slice = 1; slice <= 32; ++slice)
                add (length * slice / 33, 4096);

            add (length - 65536, 65536);
        }

        identity.hash = hash;
        return identity;
    }
}

//==============================================================================
CompressedFileVerdict decodeCheckCompressedFile (const InputStreamOpener& open, AudioFileKind kind,
                                                 const CheckProgress& progress)
{
    auto format = formatFor (kind);

    if (format == nullptr)
        return refused ("Not a compressed audio file.");

    auto first = open();

    if (first == nullptr)
        return refused ("The file cannot be opened.");

    juce::String problem;

    if (kind == AudioFileKind::flac)
        problem = checkFlacFrames (*first);
    else if (kind == AudioFileKind::oggVorbis)
        problem = checkOggLinks (*first);

    // The frames of a free-format MP3 stream give no length: JUCE's MP3
    // reader refuses them. The console plays such a stream with libmpg123,
    // and so it is checked with that.
    const bool freeFormat = kind == AudioFileKind::mp3 && isFreeFormatMp3 (*first);
    first.reset();

    // The FLAC frame walk has already run libFLAC over every frame, the
    // decoder JUCE's reader plays through, and checked what the reader's
    // own copying depends on; a second decode would find nothing new.
    if (problem.isEmpty() && freeFormat)
    {
        auto again = open();
        problem = again != nullptr ? decodeEverything (Mpg123Reader::open (again.release()), format->getFormatName(), 0, 1, progress)
                                   : juce::String ("The file cannot be opened.");
    }
    else if (problem.isEmpty() && kind == AudioFileKind::mp3 && progress != nullptr)
    {
        // In order from the start, so that the console's own reader can
        // follow behind the check as it builds its frame index.
        auto again = open();
        problem = again != nullptr ? decodeEverything (*format, std::move (again), 0, 1, progress)
                                   : juce::String ("The file cannot be opened.");
    }
    else if (problem.isEmpty() && kind == AudioFileKind::mp3)
    {
        problem = decodeMp3InParts (open);
    }
    else if (problem.isEmpty() && kind == AudioFileKind::oggVorbis)
    {
        problem = decodeOggInParts (open);
    }

    if (problem.isNotEmpty())
        return refused (problem);

    return { true, {} };
}

CompressedFileVerdict decodeCheckCompressedFile (const juce::File& file)
{
    return decodeCheckCompressedFile (openerOf (file), sniffAudioFileKind (file));
}

//==============================================================================
CompressedFileVerdict runCompressedFileChecker (const juce::File& checker, const juce::File& file, int timeoutMilliseconds,
                                                const CheckProgress& progress)
{
    const auto checkerPath = checker.getFullPathName();
    juce::StringArray command { checkerPath };

    if (progress != nullptr)
        command.add ("--progress");

    command.add (file.getFullPathName());

    juce::MemoryOutputStream output;   // the verdict: every line that is not progress

    const auto ended = HelperProcess::run (command, timeoutMilliseconds, [&] (const juce::String& line)
    {
        if (line.startsWith ("at "))
        {
            if (progress != nullptr)
                progress (line.substring (3).getLargeIntValue());
        }
        else if (output.getDataSize() < 4096)
        {
            output << line << "\n";
        }

        return HelperProcess::LineEffect::none;
    });

    const auto text = output.toString().trim();

    using HelperProcess::Ending;

    switch (ended.ending)
    {
        case Ending::notStarted:
        case Ending::stopped:
            return refused ("The file checker (" + checkerPath + ") could not be started.");

        case Ending::timedOut:
            return refused ("Decoding the file did not finish in time: its data is damaged.");

        case Ending::signalled:
            if (ended.signal == SIGALRM || ended.signal == SIGKILL)
                return refused ("Decoding the file did not finish in time: its data is damaged.");

            return refused ("The file is damaged: decoding it crashed (signal " + juce::String (ended.signal) + ").");

        case Ending::exited:
            break;
    }

    if (ended.exitCode == 0 && text == "ok")
        return { true, {} };

    if (ended.exitCode == 1 && text.isNotEmpty())
        return refused (text);

    return refused ("The file checker failed (exit " + juce::String (ended.exitCode) + ").");
}

int compressedFileCheckerMain (int argc, char** argv)
{
   #if JUCE_LINUX
    // A check goes with the console that waits for it: one that quits in the
    // middle of a session load leaves no checker running on behind it.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
   #endif

    const bool reportProgress = argc == 3 && juce::String (argv[1]) == "--progress";

    if (argc != 2 && ! reportProgress)
    {
        std::fputs ("usage: zorv_file_check [--progress] <audio file>\n", stderr);
        return 2;
    }

    const juce::File file (juce::String::fromUTF8 (argv[argc - 1]));
    const auto kind = sniffAudioFileKind (file);

    // The time bound: five seconds, plus a quarter of the file's playing
    // time as its header states it. A decoder that spins is ended by the alarm.
    double seconds = 0.0;

    if (auto format = formatFor (kind))
    {
        if (auto in = OutsideFile::open (file, OutsideFile::largestAudioFileBytes).stream)
            if (std::unique_ptr<juce::AudioFormatReader> reader { format->createReaderFor (in.release(), true) })
                if (reader->sampleRate >= 1.0 && reader->lengthInSamples > 0)
                    seconds = juce::jmin (3600.0 * 24.0, (double) reader->lengthInSamples / reader->sampleRate);
    }

    alarm ((unsigned int) (5.0 + seconds / 4.0));

    CheckProgress progress;

    if (reportProgress)
        progress = [] (juce::int64 bytes)
        {
            std::printf ("at %lld\n", (long long) bytes);
            std::fflush (stdout);
        };

    const auto verdict = decodeCheckCompressedFile (openerOf (file), kind, progress);
    std::fputs (verdict.ok ? "ok\n" : (verdict.refusal + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
    return verdict.ok ? 0 : 1;
}

//==============================================================================
void CheckedExtent::advance (juce::int64 verifiedBytes)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        bytes = juce::jmax (bytes, verifiedBytes);
    }

    moved.notify_all();
}

void CheckedExtent::finish (bool passed)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        failed = ! passed;
        whole.store (passed, std::memory_order_release);
    }

    moved.notify_all();
}

CheckedInputStream::CheckedInputStream (std::unique_ptr<juce::InputStream> sourceToUse, std::shared_ptr<CheckedExtent> extentToUse)
    : source (std::move (sourceToUse)), extent (std::move (extentToUse))
{
}

juce::int64 CheckedInputStream::getTotalLength()        { return source->getTotalLength(); }
juce::int64 CheckedInputStream::getPosition()           { return source->getPosition(); }
bool CheckedInputStream::setPosition (juce::int64 p)    { return source->setPosition (p); }

bool CheckedInputStream::isExhausted()
{
    if (! extent->whole.load (std::memory_order_acquire))
    {
        const std::lock_guard<std::mutex> lock (extent->mutex);

        if (extent->failed)
            return true;
    }

    return source->isExhausted();
}

int CheckedInputStream::read (void* destBuffer, int maxBytesToRead)
{
    if (! extent->whole.load (std::memory_order_acquire))
    {
        const auto end = juce::jmin (source->getPosition() + maxBytesToRead, source->getTotalLength());
        std::unique_lock<std::mutex> lock (extent->mutex);
        extent->moved.wait (lock, [this, end] { return extent->failed || extent->whole.load() || extent->bytes >= end; });

        if (extent->failed)
            return 0;
    }

    return source->read (destBuffer, maxBytesToRead);
}

//==============================================================================
struct CompressedFileVerifier::Impl
{
    struct Key
    {
        juce::String path;
        juce::String identity;   // FileIdentity::toString()

        bool operator< (const Key& other) const
        {
            return std::tie (path, identity) < std::tie (other.path, other.identity);
        }
    };

    std::mutex mutex;
    juce::File checker;   // under mutex
    bool inThisProcess = false;   // under mutex
    std::map<Key, std::shared_future<CompressedFileVerdict>> verdicts;   // under mutex; finished or in flight
    juce::File store;     // under mutex
    bool storeLoaded = false;   // under mutex

    // The first line of the store: verdicts of another checker are not used.
    static constexpr const char* storeHeader = "zorv file checks 2";
    static constexpr int identityFields = 5;
    static constexpr juce::int64 largestStoreBytes = (juce::int64) 32 << 20;   // some hundred thousand verdicts

    static std::shared_future<CompressedFileVerdict> ready (CompressedFileVerdict verdict)
    {
        std::promise<CompressedFileVerdict> promise;
        promise.set_value (std::move (verdict));
        return promise.get_future().share();
    }

    static juce::String line (const Key& key, const CompressedFileVerdict& verdict)
    {
        return key.path + "\t" + key.identity + "\t"
               + (verdict.ok ? "ok" : "refused") + "\t" + verdict.refusal.replaceCharacters ("\t\r\n", "   ");
    }

    /** Reads the store once, under mutex; a store of another version, or
        one that repeats itself, is written anew with what is kept. */
    void loadStoreLocked()
    {
        if (storeLoaded)
            return;

        storeLoaded = true;

        if (store == juce::File())
            return;   // verdicts kept in memory only

        // Read as any file from outside: a store that is not a regular file
        // (a FIFO would stall the start, a link to a device fill the memory)
        // or has grown past any real use is written anew, like one of
        // another version.
        juce::String stored;
        juce::StringArray lines;

        if (OutsideFile::readText (store, largestStoreBytes, stored, "the file checks' store").isEmpty())
            lines.addLines (stored);

        if (lines.isEmpty() || lines[0] != storeHeader)
        {
            store.getParentDirectory().createDirectory();
            store.replaceWithText (juce::String (storeHeader) + "\n", false, false, "\n");
            return;
        }

        int kept = 0;

        for (int i = 1; i < lines.size(); ++i)
        {
            const auto fields = juce::StringArray::fromTokens (lines[i], "\t", {});

            if (fields.size() != identityFields + 3 || fields[0].isEmpty())
                continue;

            juce::StringArray identity;

            for (int f = 1; f <= identityFields; ++f)
                identity.add (fields[f]);

            const Key key { fields[0], identity.joinIntoString ("\t") };
            const auto& result = fields[identityFields + 1];
            verdicts[key] = ready ({ result == "ok", result == "ok" ? juce::String() : fields[identityFields + 2] });
            ++kept;
        }

        if (kept + 1 < lines.size() || (int) verdicts.size() < kept)
        {
            juce::String text (storeHeader);

            for (const auto& [key, verdict] : verdicts)
                text << "\n" << line (key, verdict.get());

            store.replaceWithText (text + "\n", false, false, "\n");
        }
    }

    void rememberLocked (const Key& key, const CompressedFileVerdict& verdict)
    {
        if (store != juce::File())
            store.appendText (line (key, verdict) + "\n", false, false, "\n");
    }
};

CompressedFileVerifier& CompressedFileVerifier::instance()
{
    // Never destroyed: a background check may still be running while the
    // process exits, and must not find its verifier gone.
    static auto* verifier = new CompressedFileVerifier();
    return *verifier;
}

CompressedFileVerifier::CompressedFileVerifier() : impl (std::make_unique<Impl>())
{
    impl->checker = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("zorv_file_check");
    impl->store = Platform::getKnownFolder (Platform::KnownFolder::userApplicationData)
                      .getChildFile ("Zorv").getChildFile ("FileChecks.txt");
}

void CompressedFileVerifier::setVerdictStore (const juce::File& store)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->store = store;
    impl->storeLoaded = false;
    impl->loadStoreLocked();
}

CompressedFileVerifier::~CompressedFileVerifier() = default;

void CompressedFileVerifier::setCheckerExecutable (const juce::File& executable)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->checker = executable;
}

juce::File CompressedFileVerifier::getCheckerExecutable() const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    return impl->checker;
}

void CompressedFileVerifier::setCheckInThisProcess (bool inThisProcess)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->inThisProcess = inThisProcess;
}

void CompressedFileVerifier::clearCache()
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->verdicts.clear();
}

CompressedFileVerdict CompressedFileVerifier::verify (const juce::File& file, const CheckProgress& progress)
{
    const Impl::Key key { file.getFullPathName(), identityOf (file).toString() };
    std::promise<CompressedFileVerdict> promise;
    std::shared_future<CompressedFileVerdict> earlier;
    juce::File checker;
    bool inThisProcess = false;

    {
        const std::lock_guard<std::mutex> lock (impl->mutex);
        impl->loadStoreLocked();
        const auto found = impl->verdicts.find (key);

        if (found != impl->verdicts.end())
            earlier = found->second;
        else
            impl->verdicts.emplace (key, promise.get_future().share());

        checker = impl->checker;
        inThisProcess = impl->inThisProcess;
    }

    // Checked before, or being checked by another thread now.
    if (earlier.valid())
        return earlier.get();

    // A generous outer bound; the checker ends itself sooner on a real hang.
    const int timeout = 20000 + (int) juce::jmin ((juce::int64) 600000, file.getSize() / 1000);

    ++runs;
    auto verdict = inThisProcess         ? decodeCheckCompressedFile (openerOf (file), sniffAudioFileKind (file), progress)
                 : checker.existsAsFile() ? runCompressedFileChecker (checker, file, timeout, progress)
                                          : refused ("The file checker (" + checker.getFullPathName() + ") is missing.");
    promise.set_value (verdict);

    {
        const std::lock_guard<std::mutex> lock (impl->mutex);

        // A checker that could not run says nothing about the file: ask again next time.
        if (! verdict.ok && verdict.refusal.startsWith ("The file checker"))
            impl->verdicts.erase (key);
        else
            impl->rememberLocked (key, verdict);
    }

    return verdict;
}

void CompressedFileVerifier::verifyInBackground (const juce::Array<juce::File>& files, std::function<void()> onDone)
{
    juce::Array<juce::File> compressed;

    for (const auto& f : files)
        if (f.existsAsFile() && isCompressedKind (sniffAudioFileKind (f)))
            compressed.addIfNotAlreadyThere (f);

    const auto finished = [onDone]
    {
        if (onDone != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::MessageManager::callAsync (onDone);
    };

    if (compressed.isEmpty())
    {
        finished();
        return;
    }

    // A batch thread with up to three workers, which exist only while the
    // batch runs; each check is a child process, so three keep a few cores busy.
    std::thread ([this, compressed, finished]
    {
        Platform::useCrashStackOnThisThread();
        std::atomic<int> next { 0 };
        std::vector<std::thread> workers;

        for (int w = 0; w < juce::jmin (3, compressed.size()); ++w)
            workers.emplace_back ([this, &compressed, &next]
            {
                Platform::useCrashStackOnThisThread();

                for (int i = next++; i < compressed.size(); i = next++)
                    verify (compressed.getReference (i));
            });

        for (auto& worker : workers)
            worker.join();

        finished();
    }).detach();
}
