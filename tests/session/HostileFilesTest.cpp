#include "files/AudioFileInspection.h"
#include "console/ConsoleProcessor.h"
#include "files/CompressedFileCheck.h"
#include "files/OutsideFile.h"
#include "session/DeskUnits.h"
#include "support/AudioFileFixtures.h"
#include "support/MemoryGrowthLimit.h"
#include "support/TestEnvironment.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/*  Files that are not files: a FIFO (which blocks whoever opens it for
    reading until a writer comes), an endless device, a socket and a folder, named
    where the console expects a channel file, a session, a unit file or the
    pinned unit. Each is refused at once with its reason; a watchdog ends
    the process if any open blocks.
*/

namespace
{
    struct SpecialFile
    {
        const char* kind;
        juce::File file;
        const char* reasonContains;
    };

    /** A FIFO, /dev/zero, /dev/urandom, a socket and a folder, each reachable under
        `name` in the folder (the devices through a link, as a user's file
        would be). */
    std::vector<SpecialFile> specialFilesIn (const juce::File& folder, const juce::String& name)
    {
        std::vector<SpecialFile> files;
        const auto fifo = folder.getChildFile ("fifo-" + name);
        EXPECT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
        files.push_back ({ "FIFO", fifo, "FIFO" });

        for (const auto* device : { "/dev/zero", "/dev/urandom" })
        {
            const auto link = folder.getChildFile (juce::String (device).fromLastOccurrenceOf ("/", false, false) + "-" + name);
            EXPECT_EQ (::symlink (device, link.getFullPathName().toRawUTF8()), 0);
            files.push_back ({ device, link, "character device" });
        }

        const auto socketFile = folder.getChildFile ("socket-" + name);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        socketFile.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        const int socketFd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ (::bind (socketFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0) << address.sun_path;
        ::close (socketFd);
        files.push_back ({ "socket", socketFile, "socket" });

        const auto sub = folder.getChildFile ("folder-" + name);
        EXPECT_TRUE (sub.createDirectory());
        files.push_back ({ "folder", sub, "folder" });
        return files;
    }

    std::unique_ptr<ConsoleProcessor> preparedEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        return engine;
    }
}

TEST (HostileFiles, SpecialFilesAreRefusedWithTheirReasonWithoutBlocking)
{
    const Watchdog watchdog ("opening special files", 60);
    const auto folder = TestEnvironment::freshFolder ("special-files");
    auto engine = preparedEngine();
    const auto serial = engine->getUnitCharacter().serial;

    for (const auto& special : specialFilesIn (folder, "x.wav"))
    {
        SCOPED_TRACE (special.kind);

        // As a channel file, directly and named by a session.
        EXPECT_FALSE (engine->loadChannelFile (0, special.file.getFullPathName(), -1));
        EXPECT_TRUE (engine->getChannelFileSlots()[0].refusalReason.contains (special.reasonContains)) << engine->getChannelFileSlots()[0].refusalReason;
        EXPECT_FALSE (engine->getChannelFileSlots()[0].isLoaded());

        const auto session = folder.getChildFile ("names-" + juce::String (special.kind).retainCharacters ("abcdefghijklmnopqrstuvwxyzFIO") + ".zorv");
        session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession version=\"1.0\"><ChannelFiles>"
                                 "<Channel index=\"3\" path=\"" + special.file.getFullPathName() + "\" channelInPair=\"-1\"/>"
                                 "</ChannelFiles></ZorvSession>\n");
        EXPECT_TRUE (engine->loadSession (session)) << engine->getSessionErrorText();
        EXPECT_FALSE (engine->getChannelFileSlots()[3].isLoaded());

        // As the checks that read a file ahead of time.
        EXPECT_EQ (sniffAudioFileKind (special.file), AudioFileKind::unknown);
        EXPECT_FALSE (inspectPcmFile (special.file, AudioFileKind::wav).ok);
    }

    for (const auto& special : specialFilesIn (folder, "Mix.zorv"))
    {
        SCOPED_TRACE (special.kind);
        EXPECT_FALSE (engine->loadSession (special.file));
        EXPECT_TRUE (engine->getSessionErrorText().contains (special.file.getFileName())) << engine->getSessionErrorText();

        EXPECT_TRUE (engine->getSessionErrorText().contains (special.reasonContains)) << engine->getSessionErrorText();
    }

    for (const auto& special : specialFilesIn (folder, "unit.json"))
    {
        SCOPED_TRACE (special.kind);
        EXPECT_FALSE (engine->loadUnitFile (special.file));
        EXPECT_FALSE (readUnitJson (special.file).isObject());
    }

    // The pinned unit, read at start-up and by the unit menu.
    const auto pinned = getPinnedUnitFile();
    pinned.getParentDirectory().createDirectory();

    for (const auto& special : specialFilesIn (folder, "pinned.json"))
    {
        SCOPED_TRACE (special.kind);
        ::unlink (pinned.getFullPathName().toRawUTF8());
        ASSERT_EQ (::symlink (special.file.getFullPathName().toRawUTF8(), pinned.getFullPathName().toRawUTF8()), 0);

        EXPECT_FALSE (hasPinnedUnit());
        EXPECT_FALSE (isPinnedUnitAdopted());
        EXPECT_FALSE (engine->recallPinnedUnit());
        EXPECT_FALSE (engine->recallPinnedUnitIfValid());
        engine->adoptPinnedUnitAtStartup();
        EXPECT_EQ (engine->getUnitCharacter().serial, serial);
    }

    pinned.deleteFile();
}

TEST (HostileFiles, TheFileChecksStoreIsReadOnlyAsARegularFileOfASaneSize)
{
    // The console's own store of verdicts is read at start-up: in its place
    // a FIFO must not stall the start, a link to an endless device must not
    // take memory without end, and a store grown past any real use is not
    // read. Each is written anew and keeps the verdicts from then on.
    const Watchdog watchdog ("reading the file checks' store", 60);
    const MemoryGrowthLimit memory ((rlim_t) 512 << 20);
    ASSERT_TRUE (memory.isValid());

    const auto folder = TestEnvironment::freshFolder ("hostile-file-checks");
    auto& verifier = CompressedFileVerifier::instance();
    juce::FlacAudioFormat flac;
    const auto music = AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("music.flac"), 48000.0, 1, 4800, 16,
                                                          [] (int, double i) { return 0.25 * std::sin (0.05 * i); });

    const auto expectStoreInUse = [&] (const juce::File& store)
    {
        verifier.clearCache();
        const int before = verifier.checkerRuns();
        EXPECT_TRUE (verifier.verify (music).ok);
        EXPECT_EQ (verifier.checkerRuns(), before + 1) << "a verdict was taken from the store it replaced";

        struct stat info {};
        ASSERT_EQ (::lstat (store.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_TRUE (S_ISREG (info.st_mode)) << "the store was not written anew";
        EXPECT_TRUE (store.loadFileAsString().contains (music.getFullPathName())) << "the new verdict was not kept";
    };

    for (const auto& special : specialFilesIn (folder, "FileChecks.txt"))
    {
        SCOPED_TRACE (special.kind);
        verifier.setVerdictStore (special.file);

        if (special.file.isDirectory())
            EXPECT_TRUE (verifier.verify (music).ok);
        else
            expectStoreInUse (special.file);
    }

    // A store past the size limit, though it begins with verdicts of this
    // checker: a true one for the file, written by the checker itself.
    const auto large = folder.getChildFile ("large").getChildFile ("FileChecks.txt");
    verifier.setVerdictStore (large);
    verifier.clearCache();
    ASSERT_TRUE (verifier.verify (music).ok);
    ASSERT_EQ (::truncate (large.getFullPathName().toRawUTF8(), (off_t) 40 << 20), 0);

    verifier.setVerdictStore (large);
    expectStoreInUse (large);
    EXPECT_LT (large.getSize(), (juce::int64) 1 << 20);

    verifier.setVerdictStore (folder.getChildFile ("FileChecks.txt"));
}

TEST (HostileFiles, RefusalsSayWhatIsWrong)
{
    const auto folder = TestEnvironment::freshFolder ("refusal-reasons");
    auto engine = preparedEngine();

    struct Row { const char* what; juce::File file; const char* reasonContains; };
    const auto text = folder.getChildFile ("notes.wav");
    text.replaceWithText ("just some words, long enough to be more than a header of anything at all");
    const auto empty = folder.getChildFile ("empty.wav");
    empty.create();

    const Row rows[] = {
        { "folder", folder, "is a folder" },
        { "missing", folder.getChildFile ("gone.wav"), "does not exist" },
        { "text", text, "not a WAV, AIFF, FLAC, Ogg Vorbis or MP3 file" },
        { "empty", empty, "not a WAV, AIFF, FLAC, Ogg Vorbis or MP3 file" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EXPECT_FALSE (engine->loadChannelFile (0, row.file.getFullPathName(), -1));
        EXPECT_TRUE (engine->getChannelFileSlots()[0].refusalReason.contains (row.reasonContains)) << engine->getChannelFileSlots()[0].refusalReason;
    }

    // Without the right to read it (a user other than the superuser).
    if (::geteuid() != 0)
    {
        juce::WavAudioFormat wav;
        const auto locked = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("locked.wav"), 48000.0, 1, 480, 16,
                                                               [] (int, double) { return 0.0; });
        ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0), 0);
        EXPECT_FALSE (engine->loadChannelFile (0, locked.getFullPathName(), -1));
        EXPECT_TRUE (engine->getChannelFileSlots()[0].refusalReason.contains ("cannot be opened")) << engine->getChannelFileSlots()[0].refusalReason;
    }
}

TEST (HostileFiles, SessionChannelIndexesOutsideTheDeskAreSkipped)
{
    const auto folder = TestEnvironment::freshFolder ("session-indexes");
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("tone.wav"), 48000.0, 1, 4800, 16,
                                                         [] (int, double i) { return 0.25 * std::sin (0.05 * i); });
    auto engine = preparedEngine();
    const auto path = tone.getFullPathName();
    const auto session = folder.getChildFile ("Mix.zorv");

    for (const auto* index : { "4294967296", "4294967297", "-4294967296", "32", "-1", "1e1", "0x1", "" })
    {
        SCOPED_TRACE (index);
        session.replaceWithText (juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession version=\"1.0\"><ChannelFiles>")
                                 + "<Channel index=\"" + index + "\" path=\"" + path + "\" channelInPair=\"-1\"/>"
                                 + "</ChannelFiles></ZorvSession>\n");
        ASSERT_TRUE (engine->loadSession (session)) << engine->getSessionErrorText();

        for (int c = 0; c < 32; ++c)
            EXPECT_FALSE (engine->getChannelFileSlots()[c].isLoaded()) << "channel " << c + 1;
    }

    // A channel in the pair's range far outside the file's channels plays the mean.
    session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession version=\"1.0\"><ChannelFiles>"
                             "<Channel index=\"5\" path=\"" + path + "\" channelInPair=\"4294967296\"/>"
                             "</ChannelFiles></ZorvSession>\n");
    ASSERT_TRUE (engine->loadSession (session));
    ASSERT_TRUE (engine->getChannelFileSlots()[5].isLoaded());
    EXPECT_EQ (engine->getChannelFileSlots()[5].sourceChannel.load(), -1);
}

TEST (HostileFiles, AFileWrittenForTheUserIsOnlyARegularFileAndNothingWaitsForAReader)
{
    // The block times' file: a FIFO nobody reads, a FIFO with a reader that
    // never reads, the devices, a socket and a folder are refused at once and
    // stay what they were; a regular file is replaced, then appended to.
    const Watchdog watchdog ("writing special files", 60);
    const auto folder = TestEnvironment::freshFolder ("special-writes");
    auto specials = specialFilesIn (folder, "times.txt");

    const auto readFifo = folder.getChildFile ("read-fifo-times.txt");
    ASSERT_EQ (::mkfifo (readFifo.getFullPathName().toRawUTF8(), 0644), 0);
    const int reader = ::open (readFifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE (reader, 0);
    specials.push_back ({ "FIFO with a reader", readFifo, "FIFO" });

    for (const auto& special : specials)
    {
        SCOPED_TRACE (special.kind);
        struct stat before {}, after {};
        ASSERT_EQ (::lstat (special.file.getFullPathName().toRawUTF8(), &before), 0);

        for (const bool replace : { true, false })
        {
            const auto refusal = OutsideFile::writeText (special.file, "block start_s\n", replace);
            EXPECT_TRUE (refusal.contains (special.reasonContains)) << refusal;
            EXPECT_TRUE (refusal.endsWith ("not a regular file.")) << refusal;
        }

        ASSERT_EQ (::lstat (special.file.getFullPathName().toRawUTF8(), &after), 0);
        EXPECT_EQ ((int) (after.st_mode & S_IFMT), (int) (before.st_mode & S_IFMT));
        EXPECT_EQ (after.st_ino, before.st_ino);
    }

    char byte = 0;
    EXPECT_LE (::read (reader, &byte, 1), 0) << "nothing reached the FIFO's reader";
    ::close (reader);

    const auto regular = folder.getChildFile ("times.txt");
    ASSERT_TRUE (regular.replaceWithText ("an older run\nof blocks\n"));
    EXPECT_EQ (OutsideFile::writeText (regular, "block start_s\n", true), "");
    EXPECT_EQ (OutsideFile::writeText (regular, "1 0.5\n", false), "");
    EXPECT_EQ (regular.loadFileAsString(), "block start_s\n1 0.5\n");

    const auto created = folder.getChildFile ("new-times.txt");
    EXPECT_EQ (OutsideFile::writeText (created, "block start_s\n", true), "");
    EXPECT_EQ (created.loadFileAsString(), "block start_s\n");
    EXPECT_EQ (OutsideFile::writeText (folder.getChildFile ("gone").getChildFile ("times.txt"), "x", true), "does not exist.");
}
