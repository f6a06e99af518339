#include "FileAttachBench.h"

#include "files/ChannelFileSlot.h"
#include "files/CompressedFileCheck.h"

#include <chrono>
#include <cstdio>

/*  How long attaching a long compressed file takes on the message thread,
    and what the first read after a locate costs on the audio thread:

        <format>.attach_ms:         attach of a five-minute stereo file, its
                                    whole-file check (checker process) included
        <format>.attach_cached_ms:  the same file again, its verdict cached
        <format>.locate_read_us:    the slowest first block (256 samples at
                                    48 kHz) after locates to 4:30, 2:00 and 0:10

        mp3_attach.<5|60>min_attach_ms: a 5- and a 60-minute stereo MP3
                                    attached as the console attaches it (its
                                    two channels on two slots, each with a
                                    reader for the read-ahead), the whole-file
                                    check cached: the message thread's time
        mp3_attach.<5|60>min_length_final_ms: from the first attach until
                                    both slots know the file's whole length
        mp3_attach.<5|60>min_minutes: the length then

        mp3_tail.<clean|garbage>_worst_block_us, _mean_block_us: the blocks
                                    (256 samples at 48 kHz, read by the block's
                                    own thread) of the last ten seconds of a
                                    minute-long MP3 and ten seconds past its
                                    end, the file clean and with random bytes
                                    after its frames; mp3_tail.garbage_extra_seconds:
                                    what the garbage added to the length

    Formats: "mp3" (96 kbit/s at 32 kHz, the test tone fixture repeated),
    "flac" (16-bit), "ogg" (quality 4). A Release executable that measures;
    it is not a test and fails nothing. Audio files named as arguments are
    measured first, as "file1", "file2", ...
*/

namespace
{
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    constexpr int seconds = 300;

    juce::File writeCompressed (juce::AudioFormat& format, const juce::File& file, int quality)
    {
        constexpr double rate = 44100.0;
        const int frames = (int) rate * seconds;
        file.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file),
                                                                                 rate, 2, 16, {}, quality));
        juce::AudioBuffer<float> block (2, 44100);
        juce::Random random (7);

        for (int start = 0; start < frames; start += block.getNumSamples())
        {
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                const auto t = (double) (start + i) / rate;
                block.setSample (0, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t)) + 0.05f * random.nextFloat());
                block.setSample (1, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t)));
            }

            writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples());
        }

        return file;
    }

    juce::File writeLongMp3 (const juce::File& file, int lengthSeconds = seconds)
    {
        juce::MemoryBlock one;
        juce::File (ZORV_TEST_FIXTURES).getChildFile ("tone-440-660.mp3").loadFileAsData (one);
        juce::MemoryOutputStream out;

        for (int i = 0; i < lengthSeconds; ++i)
            out.write (one.getData(), one.getSize());

        file.replaceWithData (out.getData(), out.getDataSize());
        return file;
    }

    /** The blocks of the last ten seconds of an MP3 file and ten seconds
        past its end, read by the calling thread (no read-ahead). */
    void measureTail (const char* kind, const juce::File& file, juce::AudioFormatManager& formats, double& lengthSeconds)
    {
        ChannelFileSlot slot;
        slot.prepare (256, 48000.0);

        if (! slot.attach (file, formats))
        {
            std::printf ("mp3_tail.%s_refused: %s\n", kind, slot.refusalReason.toRawUTF8());
            return;
        }

        slot.waitForWholeLength();
        lengthSeconds = (double) slot.lengthInSamples / slot.sampleRate;
        std::vector<float> out (256);
        double worstUs = 0.0, totalUs = 0.0;
        int blocks = 0;

        for (double at = juce::jmax (0.0, lengthSeconds - 10.0); at < lengthSeconds + 10.0; at += 256.0 / 48000.0, ++blocks)
        {
            const auto start = Clock::now();
            slot.read (out.data(), 256, at, 48000.0);
            const double us = millisecondsSince (start) * 1000.0;
            worstUs = juce::jmax (worstUs, us);
            totalUs += us;
        }

        std::printf ("mp3_tail.%s_worst_block_us: %.0f\n", kind, worstUs);
        std::printf ("mp3_tail.%s_mean_block_us: %.1f\n", kind, totalUs / juce::jmax (1, blocks));
    }

    void measureGarbageTail (const juce::File& folder, juce::AudioFormatManager& formats)
    {
        juce::MemoryBlock one;
        juce::File (ZORV_TEST_FIXTURES).getChildFile ("tone-440-660.mp3").loadFileAsData (one);
        juce::MemoryOutputStream out;

        for (int i = 0; i < 60; ++i)
            out.write (one.getData(), one.getSize());

        const auto clean = folder.getChildFile ("clean tail.mp3");
        clean.replaceWithData (out.getData(), out.getDataSize());

        juce::Random random (11);

        for (int i = 0; i < 1 << 20; ++i)
            out.writeByte ((char) random.nextInt (256));

        const auto garbage = folder.getChildFile ("garbage tail.mp3");
        garbage.replaceWithData (out.getData(), out.getDataSize());

        double cleanSeconds = 0.0, garbageSeconds = 0.0;
        measureTail ("clean", clean, formats, cleanSeconds);
        measureTail ("garbage", garbage, formats, garbageSeconds);
        std::printf ("mp3_tail.garbage_extra_seconds: %.2f\n", garbageSeconds - cleanSeconds);
    }

    /** Attaches the file's two channels to two slots with read-ahead
        readers, as a console does, its check cached by a first attach. */
    void measureMp3Attach (const char* name, const juce::File& file, juce::AudioFormatManager& formats)
    {
        {
            ChannelFileSlot warm;

            if (! warm.attach (file, formats))
            {
                std::printf ("mp3_attach.%s_refused: %s\n", name, warm.refusalReason.toRawUTF8());
                return;
            }
        }

        ChannelFileSlot left, right;

        for (auto* slot : { &left, &right })
        {
            slot->prepare (256, 48000.0);
            slot->enableReadAhead();
        }

        const auto start = Clock::now();
        left.attach (file, formats, 0);
        right.attach (file, formats, 1);
        const double attachMs = millisecondsSince (start);

        left.waitForWholeLength();
        right.waitForWholeLength();
        const double finalMs = millisecondsSince (start);

        std::printf ("mp3_attach.%s_attach_ms: %.2f\n", name, attachMs);
        std::printf ("mp3_attach.%s_length_final_ms: %.1f\n", name, finalMs);
        std::printf ("mp3_attach.%s_minutes: %.2f\n", name, (double) right.lengthInSamples / right.sampleRate / 60.0);
    }

    void measure (const char* name, const juce::File& file, juce::AudioFormatManager& formats)
    {
        CompressedFileVerifier::instance().clearCache();

        ChannelFileSlot slot;
        slot.prepare (256, 48000.0);

        auto start = Clock::now();
        const bool ok = slot.attach (file, formats);
        const double attachMs = millisecondsSince (start);

        if (! ok)
        {
            std::printf ("%s.refused: %s\n", name, slot.refusalReason.toRawUTF8());
            return;
        }


        ChannelFileSlot again;
        again.prepare (256, 48000.0);
        start = Clock::now();
        again.attach (file, formats);
        const double cachedMs = millisecondsSince (start);

        // The locates below go where an MP3 file's scan may not have been yet.
        slot.waitForWholeLength();

        std::vector<float> out (256);
        double worstUs = 0.0;

        for (const double at : { 270.0, 120.0, 10.0 })
        {
            start = Clock::now();
            slot.read (out.data(), 256, at, 48000.0);
            worstUs = juce::jmax (worstUs, millisecondsSince (start) * 1000.0);
        }

        std::printf ("%s.attach_ms: %.1f\n", name, attachMs);
        std::printf ("%s.attach_cached_ms: %.1f\n", name, cachedMs);
        std::printf ("%s.locate_read_us: %.0f\n", name, worstUs);
    }
}

void runMp3FilesScenario (const juce::File& folder)
{
    CompressedFileVerifier::instance().setVerdictStore (folder.getChildFile ("FileChecks.txt"));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    measureMp3Attach ("5min", writeLongMp3 (folder.getChildFile ("five minutes.mp3")), formats);
    measureMp3Attach ("60min", writeLongMp3 (folder.getChildFile ("sixty minutes.mp3"), 3600), formats);
    measureGarbageTail (folder, formats);
    std::fflush (stdout);
}

int runFileAttachBench (int argc, char** argv)
{
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();
    CompressedFileVerifier::instance().setVerdictStore (folder.getChildFile ("FileChecks.txt"));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    // Files named on the command line are measured as "file1", "file2", ...
    for (int i = 1; i < argc; ++i)
        measure (("file" + juce::String (i)).toRawUTF8(), juce::File (juce::String::fromUTF8 (argv[i])), formats);

    measure ("mp3", writeLongMp3 (folder.getChildFile ("five minutes.mp3")), formats);
    measure ("flac", writeCompressed (flac, folder.getChildFile ("five minutes.flac"), 5), formats);
    measure ("ogg", writeCompressed (ogg, folder.getChildFile ("five minutes.ogg"), 4), formats);
    runMp3FilesScenario (folder);

    folder.deleteRecursively();
    return 0;
}
