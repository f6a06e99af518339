#include "files/AudioFileInspection.h"
#include "files/AudioFileOpening.h"
#include "files/ChannelFileSlot.h"
#include "files/CompressedFileCheck.h"
#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

/*  Files that crashed, hung or misled the console when they reached JUCE's
    readers or libvorbis unguarded. Each is made here from a valid file by
    the smallest change that showed the fault, and must now end in a refused
    attach with a reason, or play correct audio, while the console goes on.
*/

using namespace AudioFileFixtures;

namespace
{
    double tone (int channel, double frame)
    {
        return 0.5 * std::sin (frame * (0.05 + 0.02 * channel));
    }

    struct Fixtures
    {
        juce::File folder = TestEnvironment::freshFolder ("damaged");
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;

        juce::File write (juce::AudioFormat& format, const juce::String& name, int channels = 1, int bits = 16,
                          int frames = 8820, int quality = 0)
        {
            return writeAudioFile (format, folder.getChildFile (name), 44100.0, channels, frames, bits, tone, quality);
        }

        /** A valid file of the format, changed by `change` and saved under a new name. */
        juce::File patched (juce::AudioFormat& format, const juce::String& name, int bits,
                            const std::function<void (juce::MemoryBlock&)>& change, int channels = 1)
        {
            const auto file = write (format, name, channels, bits);
            auto data = load (file);
            change (data);
            save (file, data);
            return file;
        }

        /** Offset of a chunk's body (after its id and size). */
        static int body (const juce::MemoryBlock& data, const char* id)
        {
            const int at = find (data, id, 12);
            EXPECT_GE (at, 0) << id;
            return at + 8;
        }
    };

    /** Recomputes the checksum of the Ogg page that starts at pageStart. */
    void fixOggPageChecksum (juce::MemoryBlock& data, int pageStart)
    {
        auto* bytes = reinterpret_cast<juce::uint8*> (data.getData());
        const int segments = bytes[pageStart + 26];
        int length = 27 + segments;

        for (int s = 0; s < segments; ++s)
            length += bytes[pageStart + 27 + s];

        putLE (data, pageStart + 22, 0, 4);
        juce::uint32 crc = 0;

        for (int i = 0; i < length; ++i)
        {
            crc ^= (juce::uint32) bytes[pageStart + i] << 24;

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }

        putLE (data, pageStart + 22, crc, 4);
    }

    /** A stereo Ogg Vorbis file (quality 0) with one bit of its setup header
        flipped and the page checksum made valid again: libvorbis then
        divides by zero inside its residue decoding. */
    juce::File oggWithFlippedSetupBit (Fixtures& f, const juce::String& name, int offsetInSetup, int bit)
    {
        const auto file = f.write (f.ogg, name, 2, 16, 22050, 0);
        auto data = load (file);
        const int setup = find (data, "vorbis", find (data, "vorbis", find (data, "vorbis") + 6) + 6) - 1;
        EXPECT_EQ (data[(size_t) setup], 5) << "setup header";

        data[(size_t) (setup + offsetInSetup)] ^= (char) (1 << bit);
        fixOggPageChecksum (data, find (data, "OggS", 4));   // the setup header lives on the second page
        save (file, data);
        return file;
    }

    juce::MemoryBlock bytesOf (const juce::String& text)
    {
        return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    struct DamagedCase
    {
        juce::String name;
        juce::File file;
        juce::String reasonHas;   // a word the refusal names
    };

    /** Every family of damaged file, each in its smallest form. */
    std::vector<DamagedCase> damagedFiles (Fixtures& f)
    {
        std::vector<DamagedCase> cases;
        const juce::MemoryBlock nineBytes ("123456789", 9);

        // 1. More than 64 bits a sample and extreme rate fields: INT_MIN / -1 in the reader.
        cases.push_back ({ "wav 72-bit, extreme rates", f.patched (f.wav, "extreme.wav", 16, [] (juce::MemoryBlock& d)
        {
            const int fmt = Fixtures::body (d, "fmt ");
            putLE (d, fmt + 4, 0xFFFFFFFFu, 4);    // sample rate
            putLE (d, fmt + 8, 0x80000000u, 4);    // bytes a second
            putLE (d, fmt + 14, 72, 2);            // bits
        }), "72-bit" });

        // 2. STREAMINFO names four channels, the frames carry two.
        cases.push_back ({ "flac frames with fewer channels", f.patched (f.flac, "channels.flac", 16, [] (juce::MemoryBlock& d)
        {
            d[20] = (char) ((d[20] & ~0x0E) | (3 << 1));
        }, 2), "channels" });

        // 3. A chained Ogg file whose second part is mono.
        {
            auto chain = load (f.write (f.ogg, "stereo part.ogg", 2, 16, 22050, 4));
            const auto mono = load (f.write (f.ogg, "mono part.ogg", 1, 16, 22050, 4));
            chain.append (mono.getData(), mono.getSize());
            const auto file = f.folder.getChildFile ("chain.ogg");
            save (file, chain);
            cases.push_back ({ "ogg chain of stereo and mono", file, "chain" });
        }

        // 4. One bit of the setup header (checksums valid): division by zero in libvorbis.
        cases.push_back ({ "ogg with a flipped setup bit", oggWithFlippedSetupBit (f, "flipped.ogg", 23, 0), "crashed" });

        // 6. Metadata chunks whose size runs far past the end of a small file.
        const struct { const char* id; bool aiffFile; } oversized[] = {
            { "bext", false }, { "inst", false }, { "smpl", false }, { "cue ", false }, { "INST", true },
        };

        for (const auto& o : oversized)
        {
            auto& format = o.aiffFile ? (juce::AudioFormat&) f.aiff : (juce::AudioFormat&) f.wav;
            const auto name = juce::String ("oversized ") + juce::String (o.id).trim() + (o.aiffFile ? ".aiff" : ".wav");
            cases.push_back ({ name, f.patched (format, name, 16, [&o, &nineBytes] (juce::MemoryBlock& d)
            {
                insertChunk (d, 12, o.id, 0xF0000000u, nineBytes, o.aiffFile);
            }), "past the end" });
        }

        // 7. A LIST/adtl chunk whose size runs past the end: the reader looped for ever.
        cases.push_back ({ "wav LIST adtl past the end", f.patched (f.wav, "adtl.wav", 16, [] (juce::MemoryBlock& d)
        {
            const int dataChunk = find (d, "data", 12);
            insertChunk (d, dataChunk, "LIST", 0x7FFFFFF0u, bytesOf ("adtllabl\x08\0\0\0\x01\0\0\0take"), false);
        }), "past the end" });

        // 8. AIFF with a huge sample size: the reader spun on the audio thread.
        cases.push_back ({ "aiff 30000-bit", f.patched (f.aiff, "huge bits.aiff", 16, [] (juce::MemoryBlock& d)
        {
            putBE (d, Fixtures::body (d, "COMM") + 6, 30000, 2);
        }), "30000-bit" });

        // 9. 12- and 20-bit PCM: attached, never decoded, the previous samples played.
        cases.push_back ({ "wav 12-bit", f.patched (f.wav, "12.wav", 16, [] (juce::MemoryBlock& d)
        {
            putLE (d, Fixtures::body (d, "fmt ") + 14, 12, 2);
        }), "12-bit" });
        cases.push_back ({ "wav 20-bit", f.patched (f.wav, "20.wav", 24, [] (juce::MemoryBlock& d)
        {
            putLE (d, Fixtures::body (d, "fmt ") + 14, 20, 2);
        }), "20-bit" });
        cases.push_back ({ "aiff 12-bit", f.patched (f.aiff, "12.aiff", 16, [] (juce::MemoryBlock& d)
        {
            putBE (d, Fixtures::body (d, "COMM") + 6, 12, 2);
        }), "12-bit" });
        cases.push_back ({ "aiff 20-bit", f.patched (f.aiff, "20.aiff", 24, [] (juce::MemoryBlock& d)
        {
            putBE (d, Fixtures::body (d, "COMM") + 6, 20, 2);
        }), "20-bit" });

        // 11. Not audio at all, named as an MP3: the MP3 decoder indexed past its arrays.
        {
            const auto file = f.folder.getChildFile ("notes.mp3");
            file.replaceWithText (juce::String::repeatedString ("not an mp3 at all\n", 200));
            cases.push_back ({ "text named .mp3", file, "not a WAV, AIFF, FLAC, Ogg Vorbis or MP3" });
        }

        return cases;
    }
}

//==============================================================================
TEST (DamagedFiles, EachFamilyIsRefusedWithAReasonWhileAnotherChannelKeepsPlaying)
{
    Fixtures f;
    constexpr double rate = 44100.0;
    constexpr int blockSize = 256;

    auto engine = std::make_unique<ConsoleProcessor>();
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (rate, blockSize);
    engine->getTransport().sampleRate = rate;
    engine->setStandaloneHost (true);

    const auto good = writeAudioFile (f.wav, f.folder.getChildFile ("good.wav"), rate, 1, (int) rate * 30, 16, tone);
    ASSERT_TRUE (engine->loadChannelFile (0, good.getFullPathName(), -1)) << engine->getChannelFileSlots()[0].refusalReason.toStdString();
    startTransport (engine->getTransport());

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    const auto playSomeBlocks = [&]
    {
        float loudest = 0.0f;

        for (int b = 0; b < 20; ++b)
        {
            engine->processBlock (buffer, midi);
            loudest = juce::jmax (loudest, buffer.getMagnitude (0, blockSize));
        }

        return loudest;
    };

    for (const auto& c : damagedFiles (f))
    {
        SCOPED_TRACE (c.name.toStdString());

        EXPECT_FALSE (engine->loadChannelFile (1, c.file.getFullPathName(), -1));
        EXPECT_FALSE (engine->getChannelFileSlots()[1].isLoaded());
        EXPECT_TRUE (engine->getChannelFileSlots()[1].refusalReason.contains (c.reasonHas))
            << engine->getChannelFileSlots()[1].refusalReason.toStdString();

        // The console goes on: channel 0's file is still heard.
        EXPECT_GT (playSomeBlocks(), 0.05f);
    }
}

TEST (DamagedFiles, ARefusedFileLeavesThePreviousFilePlayingOnItsChannel)
{
    Fixtures f;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    ChannelFileSlot slot;
    slot.prepare (512, 44100.0);
    ASSERT_TRUE (slot.attach (f.write (f.wav, "before.wav"), formats)) << slot.refusalReason.toStdString();

    for (const auto& c : damagedFiles (f))
    {
        SCOPED_TRACE (c.name.toStdString());
        EXPECT_FALSE (slot.attach (c.file, formats));
        EXPECT_TRUE (slot.isLoaded());
        EXPECT_EQ (slot.fileName, "before.wav");

        std::vector<float> out (512);
        slot.read (out.data(), 512, 0.01, 44100.0);
        EXPECT_NEAR (out[10], tone (0, 441 + 10), 1.0e-4);
    }
}

//==============================================================================
TEST (DamagedFiles, MetadataChunksOfSaneSizeAreIgnoredAndTheAudioPlaysExactly)
{
    // Chunks the readers parse unsafely (an AIFF "cate" chunk was read past
    // its buffer) or not at all: valid files carrying them play their samples.
    Fixtures f;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    const struct { const char* name; const char* id; bool aiffFile; std::string body; } cases[] = {
        { "cate.aiff",  "cate", true,  std::string ("Loops\0Drums\0", 12) },
        { "inst.aiff",  "INST", true,  std::string ("\x3c\0\0\x7f\x01\x7f", 6) },
        { "mark.aiff",  "MARK", true,  std::string ("\0\x01\0\x01\0\0\0\x10\x03one", 12) },
        { "bext.wav",   "bext", false, std::string ("a short description") },
        { "list.wav",   "LIST", false, std::string ("adtllabl\x08\0\0\0\x01\0\0\0take", 20) },
        { "smpl.wav",   "smpl", false, std::string (8, '\0') },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& format = c.aiffFile ? (juce::AudioFormat&) f.aiff : (juce::AudioFormat&) f.wav;
        const auto file = f.patched (format, c.name, 16, [&c] (juce::MemoryBlock& d)
        {
            juce::MemoryBlock chunkBody (c.body.data(), c.body.size());

            if (c.body.size() % 2 != 0)
                chunkBody.append ("\0", 1);   // the pad byte

            insertChunk (d, 12, c.id, (juce::uint32) c.body.size(), chunkBody, c.aiffFile);
        });

        ChannelFileSlot slot;
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
        EXPECT_EQ (slot.lengthInSamples, 8820);

        std::vector<float> out (1024);
        slot.read (out.data(), 1024, 0.1, 44100.0);

        for (int i = 0; i < 1024; ++i)
            ASSERT_NEAR (out[(size_t) i], tone (0, 4410 + i), 1.0 / 16384.0) << i;
    }
}

TEST (DamagedFiles, AReadThatDecodesNothingGivesSilenceNeverTheLastBlock)
{
    // A reader that reports success and writes nothing (as JUCE's did for
    // 12-bit WAV): the channel must fall silent, not repeat its last block.
    struct SilentSuccessReader final : juce::AudioFormatReader
    {
        SilentSuccessReader (juce::InputStream* in) : juce::AudioFormatReader (in, "WAV file")
        {
            sampleRate = 44100.0;
            numChannels = 1;
            bitsPerSample = 16;
            lengthInSamples = 8820;
        }

        bool readSamples (int* const*, int, int, juce::int64, int) override { return true; }
    };

    struct SilentSuccessFormat final : juce::AudioFormat
    {
        SilentSuccessFormat() : juce::AudioFormat ("WAV file", ".wav") {}
        juce::Array<int> getPossibleSampleRates() override { return { 44100 }; }
        juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
        bool canDoStereo() override { return false; }
        bool canDoMono() override { return true; }

        juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool) override
        {
            return new SilentSuccessReader (in);
        }

        juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                  const juce::StringPairArray&, int) override
        {
            return nullptr;
        }
    };

    Fixtures f;
    const auto file = f.write (f.wav, "loud.wav");
    juce::AudioFormatManager real, silent;
    real.registerBasicFormats();
    silent.registerFormat (new SilentSuccessFormat(), true);

    ChannelFileSlot slot;
    slot.prepare (512, 44100.0);
    ASSERT_TRUE (slot.attach (file, real));

    std::vector<float> out (512);
    slot.read (out.data(), 512, 0.05, 44100.0);
    ASSERT_GT (std::abs (out[100]), 0.01f);

    ASSERT_TRUE (slot.attach (file, silent)) << slot.refusalReason.toStdString();

    for (const double outputRate : { 44100.0, 48000.0 })
    {
        slot.read (out.data(), 512, 0.05, outputRate);

        for (const float sample : out)
            ASSERT_EQ (sample, 0.0f) << outputRate;
    }
}

//==============================================================================
TEST (DamagedFiles, AFileIsReadAsWhatItsBytesSayWhateverItsName)
{
    Fixtures f;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // A WAV named .mp3 (the MP3 decoder indexed past its arrays on it) and
    // an MP3 named .wav play as what they are.
    const auto wavAsMp3 = f.write (f.wav, "renamed wav.wav");
    ASSERT_TRUE (wavAsMp3.moveFileTo (f.folder.getChildFile ("renamed wav.mp3")));

    const auto mp3AsWav = f.folder.getChildFile ("renamed mp3.wav");
    ASSERT_TRUE (toneMp3().copyFileTo (mp3AsWav));

    EXPECT_EQ (sniffAudioFileKind (f.folder.getChildFile ("renamed wav.mp3")), AudioFileKind::wav);
    EXPECT_EQ (sniffAudioFileKind (mp3AsWav), AudioFileKind::mp3);

    // An MP3 cut out of a stream, starting inside a frame, is still an MP3.
    auto cutStream = load (toneMp3());
    cutStream.removeSection (0, 100);
    const auto cut = f.folder.getChildFile ("cut stream.mp3");
    save (cut, cutStream);
    EXPECT_EQ (sniffAudioFileKind (cut), AudioFileKind::mp3);

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (f.folder.getChildFile ("renamed wav.mp3"), formats)) << slot.refusalReason.toStdString();
    EXPECT_EQ (slot.lengthInSamples, 8820);
    std::vector<float> out (256);
    slot.read (out.data(), 256, 0.1, 44100.0);

    for (int i = 0; i < 256; ++i)
        ASSERT_NEAR (out[(size_t) i], tone (0, 4410 + i), 1.0 / 16384.0) << i;

    ASSERT_TRUE (slot.attach (mp3AsWav, formats)) << slot.refusalReason.toStdString();
    slot.read (out.data(), 256, 0.0, 44100.0);   // takes the measured reader over
    EXPECT_EQ (slot.reader->getFormatName(), "MP3 file");
    EXPECT_EQ (slot.numChannels, 2);
}

TEST (DamagedFiles, AValidChainedOggFilePlaysOn)
{
    Fixtures f;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    auto chain = load (f.write (f.ogg, "first.ogg", 2, 16, 22050, 4));
    const auto second = load (f.write (f.ogg, "second.ogg", 2, 16, 22050, 4));
    chain.append (second.getData(), second.getSize());
    const auto file = f.folder.getChildFile ("two stereo parts.ogg");
    save (file, chain);

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    EXPECT_EQ (slot.numChannels, 2);
    EXPECT_NEAR ((double) slot.lengthInSamples, 44100.0, 2048.0);
}

//==============================================================================
TEST (CompressedFileChecks, TheInProcessCheckFindsWhatTheHeadersHide)
{
    // The decode-check core, as the checker process and the fuzz target run it.
    Fixtures f;

    EXPECT_TRUE (decodeCheckCompressedFile (f.write (f.flac, "fine.flac", 2, 24)).ok);
    EXPECT_TRUE (decodeCheckCompressedFile (f.write (f.ogg, "fine.ogg", 2, 16, 8820, 4)).ok);
    EXPECT_TRUE (decodeCheckCompressedFile (toneMp3()).ok);
    EXPECT_TRUE (decodeCheckCompressedFile (writeLongMp3 (f.folder.getChildFile ("long.mp3"), 90)).ok);   // in parts

    for (const auto& c : damagedFiles (f))
    {
        const auto kind = sniffAudioFileKind (c.file);

        if (isCompressedKind (kind) && c.reasonHas != "crashed")
        {
            const auto verdict = decodeCheckCompressedFile (c.file);
            EXPECT_FALSE (verdict.ok) << c.name.toStdString();
            EXPECT_TRUE (verdict.refusal.contains (c.reasonHas)) << c.name.toStdString() << ": " << verdict.refusal.toStdString();
        }
    }
}

TEST (CompressedFileChecks, ACheckerThatCrashesOrHangsRefusesTheFile)
{
    Fixtures f;
    const auto file = f.write (f.flac, "any.flac");

    const auto script = [&f] (const juce::String& name, const juce::String& body)
    {
        const auto s = f.folder.getChildFile (name);
        s.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
        s.setExecutePermission (true);
        return s;
    };

    const auto crashes = runCompressedFileChecker (script ("crash.sh", "kill -SEGV $$"), file, 10000);
    EXPECT_FALSE (crashes.ok);
    EXPECT_TRUE (crashes.refusal.contains ("crashed")) << crashes.refusal.toStdString();

    const auto began = juce::Time::getMillisecondCounterHiRes();
    const auto hangs = runCompressedFileChecker (script ("hang.sh", "exec sleep 60"), file, 300);
    EXPECT_FALSE (hangs.ok);
    EXPECT_TRUE (hangs.refusal.contains ("did not finish")) << hangs.refusal.toStdString();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - began, 30000.0);

    const auto says = runCompressedFileChecker (script ("refuse.sh", "echo 'A reason.'; exit 1"), file, 10000);
    EXPECT_FALSE (says.ok);
    EXPECT_EQ (says.refusal, "A reason.");

    EXPECT_TRUE (runCompressedFileChecker (script ("ok.sh", "echo ok"), file, 10000).ok);
    EXPECT_FALSE (runCompressedFileChecker (f.folder.getChildFile ("no such checker"), file, 10000).ok);
}

TEST (CompressedFileChecks, VerdictsAreCachedForTheFileAsItIsAndAnyChangeIsCheckedAgain)
{
    Fixtures f;
    auto& verifier = CompressedFileVerifier::instance();
    const auto file = f.write (f.flac, "cached.flac");

    const int before = verifier.checkerRuns();
    EXPECT_TRUE (verifier.verify (file).ok);
    EXPECT_TRUE (verifier.verify (file).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 1);

    // Rewritten in place (another size): checked again.
    f.write (f.flac, "cached.flac", 2);
    EXPECT_TRUE (verifier.verify (file).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 2);

    // Touched: checked again.
    ASSERT_TRUE (file.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)));
    EXPECT_TRUE (verifier.verify (file).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 3);

    // Patched in place so that STREAMINFO claims eight channels over frames
    // of two, with its size and modification time (to the nanosecond) put
    // back: checked again, refused, and never attached.
    const auto patched = f.write (f.flac, "patched.flac", 2);
    EXPECT_TRUE (verifier.verify (patched).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 4);

    struct stat original {};
    ASSERT_EQ (::stat (patched.getFullPathName().toRawUTF8(), &original), 0);
    auto data = load (patched);
    data[20] = (char) ((data[20] & ~0x0E) | (7 << 1));

    {
        juce::FileOutputStream out (patched);
        ASSERT_TRUE (out.setPosition (0));
        ASSERT_TRUE (out.write (data.getData(), data.getSize()));
    }

    const timespec times[2] = { original.st_atim, original.st_mtim };
    ASSERT_EQ (::utimensat (AT_FDCWD, patched.getFullPathName().toRawUTF8(), times, 0), 0);
    ASSERT_EQ (patched.getSize(), (juce::int64) original.st_size);

    EXPECT_FALSE (verifier.verify (patched).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 5);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    ChannelFileSlot slot;
    EXPECT_FALSE (slot.attach (patched, formats));
}

TEST (CompressedFileChecks, ManyFilesAreCheckedInTheBackgroundBeforeTheyAttach)
{
    Fixtures f;
    auto& verifier = CompressedFileVerifier::instance();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    juce::Array<juce::File> files;

    for (int i = 0; i < 6; ++i)
        files.add (f.write (i % 2 == 0 ? (juce::AudioFormat&) f.flac : (juce::AudioFormat&) f.ogg,
                            "session " + juce::String (i) + (i % 2 == 0 ? ".flac" : ".ogg"), 1, 16, 8820 + i, 4));

    files.add (f.write (f.wav, "plain.wav"));   // nothing to check

    std::atomic<bool> done { false };
    const int before = verifier.checkerRuns();
    verifier.verifyInBackground (files, [&done] { done = true; });

    // The message thread stays free while the checks run.
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;

    while (! done && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    ASSERT_TRUE (done);
    EXPECT_EQ (verifier.checkerRuns(), before + 6);

    for (const auto& file : files)
    {
        ChannelFileSlot slot;
        EXPECT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    }

    EXPECT_EQ (verifier.checkerRuns(), before + 6);   // every attach found its verdict
}

TEST (CompressedFileChecks, VerdictsOutliveTheProcessInTheirStore)
{
    Fixtures f;
    auto& verifier = CompressedFileVerifier::instance();
    const auto store = f.folder.getChildFile ("checks").getChildFile ("FileChecks.txt");
    const auto good = f.write (f.flac, "kept.flac");
    const auto bad = oggWithFlippedSetupBit (f, "kept bad.ogg", 23, 0);

    verifier.setVerdictStore (store);
    const int before = verifier.checkerRuns();
    EXPECT_TRUE (verifier.verify (good).ok);
    const auto refusal = verifier.verify (bad);
    EXPECT_FALSE (refusal.ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 2);

    // As after a restart: nothing in memory, the store read again.
    verifier.clearCache();
    verifier.setVerdictStore (store);
    EXPECT_TRUE (verifier.verify (good).ok);
    EXPECT_EQ (verifier.verify (bad).refusal, refusal.refusal);
    EXPECT_EQ (verifier.checkerRuns(), before + 2);

    // A store of another version is not trusted.
    store.replaceWithText ("zorv file checks 0\n" + good.getFullPathName() + "\t1\t2\tok\t\n");
    verifier.clearCache();
    verifier.setVerdictStore (store);
    EXPECT_TRUE (verifier.verify (good).ok);
    EXPECT_EQ (verifier.checkerRuns(), before + 3);
}

TEST (CompressedFileChecks, AReaderBehindTheCheckGetsNoByteTheCheckerHasNotPassed)
{
    // The MP3 frame index is built while the checker runs, through this
    // stream: it must wait for the check, and stop when the file is refused.
    const juce::MemoryBlock bytes (100000, true);

    for (const bool passes : { true, false })
    {
        auto extent = std::make_shared<CheckedExtent>();
        CheckedInputStream stream (std::make_unique<juce::MemoryInputStream> (bytes, false), extent);
        std::atomic<juce::int64> got { 0 };

        std::thread reader ([&]
        {
            char chunk[10000];

            for (int n; (n = stream.read (chunk, sizeof (chunk))) > 0;)
                got += n;
        });

        // Reaches the value (however slowly the thread runs), then stays there.
        const auto settlesAt = [&got] (juce::int64 value)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + 10000;

            while (got.load() < value && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (1);

            juce::Thread::sleep (50);
            return got.load() == value;
        };

        extent->advance (25000);
        EXPECT_TRUE (settlesAt (20000)) << got.load() << ": only whole chunks below the checked extent";

        extent->advance (60000);
        EXPECT_TRUE (settlesAt (60000)) << got.load();

        extent->finish (passes);
        reader.join();
        EXPECT_EQ (got.load(), passes ? 100000 : 60000);
        EXPECT_EQ (stream.isExhausted(), true);
    }
}

//==============================================================================
namespace
{
    /** The music MP3 as a free-format stream: every frame header's bitrate
        field set to 0 ("free"), the frames themselves unchanged, so that a
        decoder finds each frame's length from the distance to the next. */
    juce::File freeFormatMp3 (const juce::File& folder)
    {
        auto data = load (musicMp3());
        auto* bytes = static_cast<juce::uint8*> (data.getData());
        const auto size = (int) data.getSize();
        int frames = 0;

        for (int p = 0; p + 4 <= size;)
        {
            const int length = mpegFrameLength (bytes + p);

            if (length < 4)
                break;

            bytes[p + 2] &= 0x0F;
            p += length;
            ++frames;
        }

        EXPECT_GT (frames, 100);
        const auto file = folder.getChildFile ("free format.mp3");
        save (file, data);
        return file;
    }

    /** A WAV file rewritten as a BW64 file: "BW64" with a ds64 chunk giving
        the sizes (the 32-bit size fields all ones), or, for a file that
        needs none, "BW64" with plain 32-bit sizes. */
    juce::File bw64Of (const juce::File& wavFile, const juce::String& name, bool withDs64)
    {
        auto data = load (wavFile);
        data.copyFrom ("BW64", 0, 4);

        if (withDs64)
        {
            const int dataChunk = find (data, "data", 12);
            const auto dataSize = (juce::uint32) juce::ByteOrder::littleEndianInt (static_cast<const char*> (data.getData()) + dataChunk + 4);
            putLE (data, dataChunk + 4, 0xFFFFFFFFu, 4);

            juce::MemoryBlock ds64 (28, true);
            putLE (ds64, 0, (juce::uint32) (data.getSize() + 36 - 8), 4);   // the BW64 size, low and high
            putLE (ds64, 8, dataSize, 4);                                    // the data size, low and high
            putLE (ds64, 16, dataSize / 2, 4);                               // the sample count, low and high
            insertChunk (data, 12, "ds64", 28, ds64, false);
            putLE (data, 4, 0xFFFFFFFFu, 4);
        }

        const auto file = wavFile.getSiblingFile (name);
        save (file, data);
        return file;
    }
}

TEST (DamagedFiles, FilesTheDecodersCanReadPlayAndTheOthersAreRefusedForWhatTheyAre)
{
    Fixtures f;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    constexpr int seconds = 3, frames = seconds * 44100;

    const auto toneWav = writeAudioFile (f.wav, f.folder.getChildFile ("three seconds.wav"), 44100.0, 1, frames, 16, tone);
    const auto wavWith = [&] (const juce::String& name, const std::function<void (juce::MemoryBlock&)>& change)
    {
        auto data = load (toneWav);
        change (data);
        const auto file = f.folder.getChildFile (name);
        save (file, data);
        return file;
    };

    const auto dataSizeField = [] (juce::MemoryBlock& d) { return find (d, "data", 12) + 4; };

    // A file of other audio: its first bytes, then some that are no frames of anything.
    const auto bytesFile = [&] (const juce::String& name, std::initializer_list<int> head)
    {
        juce::MemoryBlock data;

        for (const int b : head)
        {
            const auto byte = (char) (juce::uint8) b;
            data.append (&byte, 1);
        }

        data.append (juce::String::repeatedString ("no audio here ", 100).toRawUTF8(), 1400);
        const auto file = f.folder.getChildFile (name);
        save (file, data);
        return file;
    };

    struct Playable
    {
        const char* name;
        juce::File file;
        int expectedFrames;
    };

    const Playable playable[] {
        // A recorder that crashed before it wrote the sizes: the audio runs to the file's end.
        { "wav with a data size of 0", wavWith ("crashed.wav", [&] (juce::MemoryBlock& d) { putLE (d, dataSizeField (d), 0, 4); }), frames },
        { "wav with data and RIFF sizes of 0", wavWith ("crashed early.wav", [&] (juce::MemoryBlock& d)
          {
              putLE (d, dataSizeField (d), 0, 4);
              putLE (d, 4, 0, 4);
          }), frames },
        { "wav with sizes of an empty file", wavWith ("crashed after the header.wav", [&] (juce::MemoryBlock& d)
          {
              putLE (d, dataSizeField (d), 0, 4);
              putLE (d, 4, (juce::uint32) dataSizeField (d) - 4, 4);
          }), frames },
        { "bw64 with ds64", bw64Of (toneWav, "with ds64.wav", true), frames },
        { "bw64 without ds64", bw64Of (toneWav, "without ds64.wav", false), frames },
    };

    for (const auto& c : playable)
    {
        SCOPED_TRACE (c.name);
        auto opening = openAudioFile (c.file, formats);
        ASSERT_TRUE (opening.ok()) << opening.refusal;
        EXPECT_EQ (opening.reader->lengthInSamples, c.expectedFrames);

        juce::AudioBuffer<float> buffer (1, 512);
        opening.reader->read (&buffer, 0, 512, frames - 512, true, false);

        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (buffer.getSample (0, i), tone (0, frames - 512 + i), 1.0 / 16384.0) << i;
    }

    // A free-format MP3 plays as the same stream with its bitrates written does.
    {
        const auto freeFormat = openAudioFile (freeFormatMp3 (f.folder), formats);
        const auto plain = openAudioFile (musicMp3(), formats);
        ASSERT_TRUE (freeFormat.ok()) << freeFormat.refusal;
        ASSERT_TRUE (plain.ok()) << plain.refusal;
        EXPECT_EQ (freeFormat.reader->lengthInSamples, plain.reader->lengthInSamples);

        for (const juce::int64 from : { (juce::int64) 66150, (juce::int64) 0, plain.reader->lengthInSamples - 1024 })
        {
            juce::AudioBuffer<float> a (2, 1024), b (2, 1024);
            freeFormat.reader->read (&a, 0, 1024, from, true, true);
            plain.reader->read (&b, 0, 1024, from, true, true);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 1024; ++i)
                    ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << from << ", " << ch << ", " << i;
        }

        ChannelFileSlot slot;
        EXPECT_TRUE (slot.attach (freeFormatMp3 (f.folder), formats)) << slot.refusalReason.toStdString();
    }

    // What holds no audio, or is no format the console reads, says so.
    const struct { const char* name; juce::File file; const char* reason; } refused[] {
        { "wav whose empty data chunk is followed by another chunk", wavWith ("empty.wav", [&] (juce::MemoryBlock& d)
          {
              const int sizeField = dataSizeField (d);
              d.setSize ((size_t) sizeField + 4);
              putLE (d, sizeField, 0, 4);
              insertChunk (d, sizeField + 4, "LIST", 4, juce::MemoryBlock ("INFO", 4), false);
              putLE (d, 4, (juce::uint32) d.getSize() - 8, 4);
          }), "holds no audio frames" },
        { "wav that ends after its header", wavWith ("header only.wav", [&] (juce::MemoryBlock& d)
          {
              const int sizeField = dataSizeField (d);
              d.setSize ((size_t) sizeField + 4);
              putLE (d, sizeField, 0, 4);
          }), "holds no audio frames" },
        { "wma", bytesFile ("song.wma", { 0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C }),
          "is a WMA (Windows Media) file, which the console cannot read" },
        { "m4a", bytesFile ("song.m4a", { 0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0 }), "is an MP4 or M4A" },
        { "caf", bytesFile ("song.caf", { 'c', 'a', 'f', 'f', 0, 1, 0, 0, 'd', 'e', 's', 'c', 0, 0, 0, 0 }), "is a Core Audio (CAF) file" },
        { "rifx", bytesFile ("song.wav", { 'R', 'I', 'F', 'X', 0, 0, 0, 100, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' }), "big-endian WAV (RIFX)" },
        { "w64", bytesFile ("song.w64", { 'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }),
          "is a Wave64 (W64) file" },
        { "ogg opus", opusFile(), "is an Ogg Opus file, which the console cannot read" },
        { "ogg flac", oggFlacFile(), "is an Ogg FLAC file, which the console cannot read" },
        { "text", bytesFile ("notes.wav", { 'j', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 'n', 'o', 't', 'e', 's', '.' }),
          "not a WAV, AIFF, FLAC, Ogg Vorbis or MP3 file" },
    };

    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        const auto opening = openAudioFile (c.file, formats);
        EXPECT_FALSE (opening.ok());
        EXPECT_TRUE (opening.refusal.contains (c.reason)) << opening.refusal;
    }
}
