/*
 * Tests SafeFileWrite, which writes a target through a partial file in the same folder and puts it
 * in place only on a whole, synced commit. The tests drive it three ways: the static writeText and
 * writeStream helpers, an object whose stream is written and then committed, failed or dropped,
 * and an owned stream handed to a writer before the commit. Failures are forced through test
 * supports: a file size limit for a disk that fills, a call recorder that fails open or fsync and
 * lists the file calls made in a folder, and a reaped child process whose id no process holds, for
 * partial files of killed writes. After each case the tests check the target's content and that no
 * stray file is left beside it. The last test holds the engine's session, render and unit-file
 * writers to the same calls and failure rules.
 */
#include "console/ConsoleProcessor.h"
#include "session/DeskUnits.h"
#include "session/SafeFileWrite.h"
#include "support/AudioFileFixtures.h"
#include "support/FileCallRecorder.h"
#include "support/FileSizeLimit.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/*  Writing through a temporary file beside the target: the target is either
    the whole new file or what it was, and nothing is left beside it.
*/

namespace
{
    // Counts only files, not folders, so the real and links folders of the link test stay out of
    // the count; symbolic links that lead to files are counted too.
    int filesIn (const juce::File& folder)
    {
        return folder.getNumberOfChildFiles (juce::File::findFiles, "*");   // hidden ones included
    }

    /** A process id that no process has any more (0 when none could be made). */
    pid_t goneProcessId()
    {
        // The child exits at once and the parent reaps it with waitpid, so afterwards the id names
        // no live process; a failed fork (-1) or a waitpid that returns another value both give 0,
        // which the callers reject with ASSERT_GT.
        const pid_t gone = ::fork();

        if (gone == 0)
            ::_exit (0);

        int status = 0;
        return gone > 0 && ::waitpid (gone, &status, 0) == gone ? gone : 0;
    }
}

// Four ways in which the target keeps or gets its content: a callback returning false, an object
// dropped without a commit, a failure marked with fail(), and a whole write.
TEST (SafeFileWrite, ReplacesOnlyAfterAWholeWrite)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite");
    const auto target = folder.getChildFile ("mix.zorv");
    ASSERT_TRUE (target.replaceWithText ("old content"));

    // A write that fails half-way keeps the old file.
    const auto failed = SafeFileWrite::writeStream (target, [] (juce::OutputStream& out)
    {
        // Bytes reach the stream before the callback reports failure, so the check shows they
        // never reach the target.
        out << "half of the new";
        return false;
    });
    EXPECT_TRUE (failed.failed());
    EXPECT_EQ (target.loadFileAsString(), "old content");
    // One file means the partial file of the failed write is gone as well.
    EXPECT_EQ (filesIn (folder), 1);

    // An object given up without a commit keeps it too.
    {
        // The scope ends without a commit; the destructor must remove the partial file, which the
        // count after the block checks.
        SafeFileWrite write (target);
        ASSERT_TRUE (write.isOpen());
        // The partial file sits in the target's own folder, so the final rename stays inside one
        // folder.
        EXPECT_EQ (write.getTemporaryFile().getParentDirectory(), folder);
        *write.getStream() << "abandoned";
    }
    EXPECT_EQ (target.loadFileAsString(), "old content");
    EXPECT_EQ (filesIn (folder), 1);

    // A failure marked by the writer refuses the commit.
    {
        SafeFileWrite write (target);
        *write.getStream() << "cancelled";
        // fail() makes the commit refuse even though the stream took bytes, and its text becomes
        // the error text.
        write.fail ("Cancelled.");
        EXPECT_FALSE (write.commit());
        EXPECT_EQ (write.getErrorText(), "Cancelled.");
    }
    EXPECT_EQ (target.loadFileAsString(), "old content");

    // A whole write replaces it.
    EXPECT_TRUE (SafeFileWrite::writeText (target, "line one\nline two\r\n").wasOk());
    // writeText turns each lone newline into CR LF and leaves an existing CR LF alone: the second
    // line's CR LF is not doubled to CR CR LF.
    EXPECT_EQ (target.loadFileAsString(), "line one\r\nline two\r\n");
    EXPECT_EQ (filesIn (folder), 1);
}

// The owned stream may seek back and overwrite; only the commit, after the stream is destroyed,
// puts the file in place.
TEST (SafeFileWrite, AStreamOwnerLeavesTheResultToCommit)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite");
    const auto target = folder.getChildFile ("render.wav");

    SafeFileWrite write (target);
    {
        auto owned = write.createStreamForOwner();
        ASSERT_NE (owned, nullptr);
        // JUCE writes the int little-endian as 04 03 02 01; seeking to 0 and writing 9 makes it 09
        // 03 02 01, hence a size of 4, a first byte of 9 and a last byte of 1.
        owned->writeInt (0x01020304);
        EXPECT_TRUE (owned->setPosition (0));
        owned->writeByte (9);
    }
    EXPECT_FALSE (target.exists()) << "nothing reaches the target before the commit";
    ASSERT_TRUE (write.commit());

    juce::MemoryBlock data;
    ASSERT_TRUE (target.loadFileAsData (data));
    ASSERT_EQ (data.getSize(), 4u);
    EXPECT_EQ ((juce::uint8) data[0], 9);
    EXPECT_EQ ((juce::uint8) data[3], 1);
    EXPECT_EQ (filesIn (folder), 1);
}

TEST (SafeFileWrite, TargetsThatCannotBeWrittenAreRefusedWithAReason)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite");

    // Each row pairs a target with a phrase its error must hold: an empty File, a folder, and a
    // file whose parent folder does not exist.
    struct Row { juce::File target; const char* reasonContains; };
    const Row rows[] = {
        { juce::File(), "No file" },
        { folder, "is a folder" },
        { folder.getChildFile ("missing").getChildFile ("x.zorv"), "does not exist" },
    };

    for (const auto& row : rows)
    {
        // The refusal is made in the constructor: no open stream, no owned stream, no commit, and
        // the static helper fails on the same target.
        SafeFileWrite write (row.target);
        EXPECT_FALSE (write.isOpen());
        EXPECT_EQ (write.createStreamForOwner(), nullptr);
        EXPECT_FALSE (write.commit());
        EXPECT_TRUE (write.getErrorText().contains (row.reasonContains)) << write.getErrorText();

        const auto result = SafeFileWrite::writeText (row.target, "x");
        EXPECT_TRUE (result.failed());
    }

    // No partial file is made for any refused target, not even in the folder row.
    EXPECT_EQ (filesIn (folder), 0);
}

TEST (SafeFileWrite, ADiskThatFillsOnTheLastBytesIsAFailure)
{
    // Room for the file but a few bytes, exactly enough or a little more,
    // and room that runs out at the edge of every buffer the writer may
    // keep: the write either puts the whole file in place or fails and
    // leaves the old one, never a short file reported as written.
    const auto folder = TestEnvironment::freshFolder ("safewrite-full");
    const auto target = folder.getChildFile ("Mix.zorv");

    // All ASCII, so the UTF-8 byte count used as the size equals the character count.
    juce::String text;

    for (int line = 0; text.length() < 200000; ++line)
        text << "<LANE index=\"" << line << "\" values=\"0.25,0.5,0.75\"/>\n";

    const auto size = (juce::int64) text.getNumBytesAsUTF8();
    std::vector<juce::int64> limits;

    // 43 limits, from two bytes more than the file down to 40 bytes short: a little more, exactly
    // enough, and a few bytes short.
    for (juce::int64 d = -2; d <= 40; ++d)
        limits.push_back (size - d);

    // Then each multiple of 4096 from the largest one not above the size downwards while within 72
    // KiB of the end, with one byte either side; that span holds exactly 18 multiples, so 54 more
    // limits. For a size of 200030 the first edge would be 196608.
    for (juce::int64 edge = size - size % 4096; edge > size - 72 * 1024; edge -= 4096)
        for (const juce::int64 d : { -1, 0, 1 })
            limits.push_back (edge + d);

    for (const auto limitBytes : limits)
    {
        SCOPED_TRACE ("room for " + juce::String (limitBytes) + " of " + juce::String (size) + " bytes");
        ASSERT_TRUE (target.replaceWithText ("old content"));
        juce::Result result = juce::Result::ok();

        {
            // The limit lives only inside this block, so the reads and the replaceWithText of the
            // next round are not held to it.
            const FileSizeLimit limit ((rlim_t) limitBytes);
            ASSERT_TRUE (limit.isValid());
            result = SafeFileWrite::writeStream (target, [&text] (juce::OutputStream& out)
            {
                // The callback passes on what write reports; the result must still be a failure
                // whenever the limit is short, whatever the stream buffered.
                return out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
            });
        }

        // Success exactly when the limit is at least the size: with room for size - 1 bytes the
        // write must fail, with size or size + 2 it must succeed.
        EXPECT_EQ (result.wasOk(), limitBytes >= size);
        EXPECT_EQ (target.loadFileAsString(), result.wasOk() ? text : juce::String ("old content"));
        EXPECT_EQ (filesIn (folder), 1);

        if (result.failed())
        {
            // Every failure, wherever the room ran out, must name the file as not written.
            EXPECT_TRUE (result.getErrorMessage().contains ("could not be written")) << result.getErrorMessage();
        }
    }
}

// Partial files are named dot, target name, dot, process id, dash, counter and partialFileSuffix;
// only the ones of this target whose process is gone may be removed.
TEST (SafeFileWrite, PartialFilesOfKilledWritesAreRemovedByTheNextWrite)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-stale");
    const auto target = folder.getChildFile ("Mix.zorv");

    const pid_t gone = goneProcessId();
    ASSERT_GT (gone, 0);

    const auto partialOf = [] (const juce::File& file, int pid, int n)
    {
        return file.getSiblingFile ("." + file.getFileName() + "." + juce::String (pid) + "-" + juce::String (n)
                                    + SafeFileWrite::partialFileSuffix);
    };

    // Two counters of one dead process: both count as abandoned.
    const juce::File abandoned[] = { partialOf (target, gone, 0), partialOf (target, gone, 7) };
    // Lookalikes that must survive: another target's partial file, one whose process is still
    // running, a hidden notes file that shares the target's leading name, and a backup.
    const juce::File kept[] = {
        partialOf (folder.getChildFile ("Other.zorv"), gone, 0),           // another target's
        partialOf (target, (int) ::getppid(), 0),                          // a process still writing
        partialOf (folder.getChildFile ("Mix"), gone, 0).getSiblingFile (".Mix.zorv.notes"),
        folder.getChildFile ("Mix.zorv.bak"),
    };

    for (const auto& f : abandoned)
        ASSERT_TRUE (f.replaceWithText ("half a session"));

    for (const auto& f : kept)
        ASSERT_TRUE (f.replaceWithText ("someone else's"));

    // Both are found before the write, so their absence afterwards is the write's doing.
    ASSERT_EQ (SafeFileWrite::findAbandonedPartialFiles (target).size(), 2);
    EXPECT_TRUE (SafeFileWrite::writeText (target, "whole session").wasOk());

    for (const auto& f : abandoned)
        EXPECT_FALSE (f.exists()) << f.getFileName();

    for (const auto& f : kept)
        EXPECT_EQ (f.loadFileAsString(), "someone else's") << f.getFileName();

    EXPECT_EQ (target.loadFileAsString(), "whole session");
}

// A write through a link must land in the file at the end of the chain, with the partial file in
// that file's folder, and the link must stay a link.
TEST (SafeFileWrite, ALinkIsWrittenThroughToTheFileItLeadsTo)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-links");
    const auto real = folder.getChildFile ("real");
    const auto links = folder.getChildFile ("links");
    ASSERT_TRUE (real.createDirectory());
    ASSERT_TRUE (links.createDirectory());

    const auto link = [] (const juce::File& at, const juce::String& leadsTo)
    {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a lambda that returns a File.
        EXPECT_EQ (::symlink (leadsTo.toRawUTF8(), at.getFullPathName().toRawUTF8()), 0) << at.getFullPathName();
        return at;
    };

    struct Row { const char* what; juce::File target; juce::File destination; };
    const Row rows[] = {
        { "a relative link into another folder", link (links.getChildFile ("relative.zorv"), "../real/relative.zorv"),
          real.getChildFile ("relative.zorv") },
        { "an absolute link", link (links.getChildFile ("absolute.zorv"), real.getChildFile ("absolute.zorv").getFullPathName()),
          real.getChildFile ("absolute.zorv") },
        { "a link to a link", link (links.getChildFile ("twice.zorv"), "hop.zorv"), real.getChildFile ("twice.zorv") },
        { "a link to a file not made yet", link (links.getChildFile ("new.zorv"), "../real/new.zorv"),
          real.getChildFile ("new.zorv") },
    };
    // twice.zorv points at hop.zorv before it exists, so it dangles until here; the loop runs only
    // after both are made.
    link (links.getChildFile ("hop.zorv"), "../real/twice.zorv");

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        // The new.zorv destination is left absent, so the write must create it through a link that
        // leads nowhere yet.
        if (row.destination.getFileName() != "new.zorv")
        {
            ASSERT_TRUE (row.destination.replaceWithText ("old content"));
        }

        EXPECT_TRUE (SafeFileWrite::writeText (row.target, "new content").wasOk());
        EXPECT_TRUE (row.target.isSymbolicLink()) << "the link stays a link";
        EXPECT_EQ (row.destination.loadFileAsString(), "new content");
        EXPECT_EQ (row.target.loadFileAsString(), "new content");

        // This object is dropped without a commit; the count of four files in real afterwards
        // shows that its partial file went with it.
        SafeFileWrite write (row.target);
        EXPECT_EQ (write.getDestinationFile(), row.destination);
        EXPECT_EQ (write.getTemporaryFile().getParentDirectory(), real) << "written beside the file, renamed in its folder";
    }

    // Four destinations in real; in links the four row links plus hop.zorv.
    EXPECT_EQ (filesIn (real), 4) << "no partial file left beside the files";
    EXPECT_EQ (filesIn (links), 5);

    // Links that lead round in a circle are refused and stay as they are.
    const auto a = link (links.getChildFile ("a.zorv"), "b.zorv");
    link (links.getChildFile ("b.zorv"), "a.zorv");
    // a and b lead to each other; the write must fail with a reason naming a circle, and adds no
    // file, so links then holds 7.
    const auto result = SafeFileWrite::writeText (a, "x");
    EXPECT_TRUE (result.failed());
    EXPECT_TRUE (result.getErrorMessage().contains ("circle")) << result.getErrorMessage();
    EXPECT_TRUE (a.isSymbolicLink());
    EXPECT_EQ (filesIn (links), 7);
}

// A read-only file refuses the write whether it is named directly or through a link, and the
// reason names the file the link leads to.
TEST (SafeFileWrite, AReadOnlyTargetIsRefusedWithItsReasonAndKept)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-readonly");
    const auto locked = folder.getChildFile ("Locked.zorv");
    ASSERT_TRUE (locked.replaceWithText ("old content"));
    // 0444: readable by all, writable by none.
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0444), 0);
    const auto linkToLocked = folder.getChildFile ("Link.zorv");
    ASSERT_EQ (::symlink ("Locked.zorv", linkToLocked.getFullPathName().toRawUTF8()), 0);

    for (const auto& target : { locked, linkToLocked })
    {
        SCOPED_TRACE (target.getFileName());
        SafeFileWrite write (target);
        EXPECT_FALSE (write.isOpen());
        EXPECT_TRUE (write.getErrorText().contains ("read-only")) << write.getErrorText();
        // The path checked is the locked file's, so through the link the reason names the resolved
        // file, not Link.zorv.
        EXPECT_TRUE (write.getErrorText().contains (locked.getFullPathName())) << write.getErrorText();

        const auto result = SafeFileWrite::writeText (target, "new content");
        EXPECT_TRUE (result.failed());
        EXPECT_EQ (locked.loadFileAsString(), "old content");
    }

    // The file and the link only: no partial file left.
    EXPECT_EQ (filesIn (folder), 2);

    // Writable again, it is replaced and keeps its permissions.
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0640), 0);
    // Written through the link once the file is 0640; the replaced file must carry 0640 too, not
    // the mode a newly made file would get.
    EXPECT_TRUE (SafeFileWrite::writeText (linkToLocked, "new content").wasOk());
    EXPECT_EQ (locked.loadFileAsString(), "new content");
    struct stat info {};
    ASSERT_EQ (::stat (locked.getFullPathName().toRawUTF8(), &info), 0);
    // Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ (info.st_mode & 07777, 0640u);
}

TEST (SafeFileWrite, EveryNameTheFolderTakesCanBeWritten)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-names");

    // ASCII names of every length where the partial file's additions would
    // pass the folder's 255 bytes, and names of two-, three- and four-byte
    // characters up to the limit.
    const auto nameOf = [] (const juce::String& unit, size_t bytes)
    {
        juce::String name;

        // Adds whole units while one more still leaves room for the 5 bytes of .zorv, then pads
        // with x to the exact length. For a four-byte unit and 255: units stop at 248 bytes, two x
        // make 250, and .zorv gives 255.
        while (name.getNumBytesAsUTF8() + unit.getNumBytesAsUTF8() + 5 <= bytes)
            name << unit;

        while (name.getNumBytesAsUTF8() + 5 < bytes)
            name << "x";

        return name + ".zorv";
    };

    std::vector<juce::String> names;

    // 56 ASCII names, one for each length from 200 to 255 bytes.
    for (size_t bytes = 200; bytes <= 255; ++bytes)
        names.push_back (nameOf ("m", bytes));

    // Nine names; the x padding keeps each at its exact length when the unit does not divide the
    // room.
    for (const auto* unit : { "\xc3\xa9", "\xe6\xb7\xb7", "\xf0\x9f\x8e\xb5" })
        for (const size_t bytes : { 233, 254, 255 })
            names.push_back (nameOf (juce::String::fromUTF8 (unit), bytes));

    for (const auto& name : names)
    {
        SCOPED_TRACE (juce::String (name.getNumBytesAsUTF8()) + " bytes: " + name);
        ASSERT_LE (name.getNumBytesAsUTF8(), 255u);
        const auto target = folder.getChildFile (name);
        const auto written = SafeFileWrite::writeText (target, name);
        EXPECT_TRUE (written.wasOk()) << written.getErrorMessage();
        EXPECT_EQ (target.loadFileAsString(), name);
    }

    // One file per name: no partial file of any write is left.
    EXPECT_EQ (filesIn (folder), (int) names.size()) << "no partial file left";

    // Two long names that differ only at their ends have partial files of
    // their own: a killed write of one is never taken for the other's.
    const auto first = folder.getChildFile (nameOf ("m", 250).replace ("mmm.zorv", "aaa.zorv"));
    const auto second = folder.getChildFile (nameOf ("m", 250).replace ("mmm.zorv", "bbb.zorv"));
    // The prefixes must differ, so that one target's search for abandoned partial files can never
    // match the other's.
    EXPECT_NE (SafeFileWrite::partialFilePrefix (first), SafeFileWrite::partialFilePrefix (second));

    const pid_t gone = goneProcessId();
    ASSERT_GT (gone, 0);

    // A partial file of the first target's, made by hand from its prefix, the dead process id and
    // counter 3.
    const auto abandoned = folder.getChildFile (SafeFileWrite::partialFilePrefix (first) + juce::String ((int) gone) + "-3"
                                                + SafeFileWrite::partialFileSuffix);
    ASSERT_LE (abandoned.getFileName().getNumBytesAsUTF8(), 255u);
    ASSERT_TRUE (abandoned.replaceWithText ("half a session"));
    // Only the first target sees it, and its own write then removes it.
    EXPECT_TRUE (SafeFileWrite::findAbandonedPartialFiles (second).isEmpty());
    ASSERT_EQ (SafeFileWrite::findAbandonedPartialFiles (first).size(), 1);
    EXPECT_TRUE (SafeFileWrite::writeText (first, "whole session").wasOk());
    EXPECT_FALSE (abandoned.exists());
}

TEST (SafeFileWrite, AFolderThatTakesNoNewFileIsNamedAsTheReason)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-folder");
    const auto target = folder.getChildFile ("Mix.zorv");
    ASSERT_TRUE (target.replaceWithText ("old content"));

    struct Row
    {
        const char* how;
        int openError;            // what the system says when the file is made; 0: nothing
        // The folder's mode is 0555 for this row instead of 0755.
        bool readOnlyFolder;
        const char* reasonContains;
        // Whether the reason must begin by naming the folder as not writable; a full disk is
        // reported without blaming the folder.
        bool foldersFault;
    };

    const Row rows[] = {
        { "a folder nobody may write", 0, true, "it is read-only", true },
        { "no right to write the folder", EACCES, false, std::strerror (EACCES), true },
        { "a read-only file system", EROFS, false, std::strerror (EROFS), true },
        { "a full disk", ENOSPC, false, std::strerror (ENOSPC), false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.how);
        // Each row sets the folder's mode, so only the first row runs on a read-only folder and
        // the later rows fail through the injected error alone.
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), row.readOnlyFolder ? 0555 : 0755), 0);

        // The recorder acts for its scope; with failOpenWith 0 it injects nothing, leaving the
        // folder's mode as the cause.
        FileCallRecorder calls;
        calls.failOpenWith = row.openError;
        const auto result = SafeFileWrite::writeText (target, "new content");
        const auto reason = result.getErrorMessage();

        EXPECT_TRUE (result.failed());
        EXPECT_TRUE (reason.contains (row.reasonContains)) << reason;
        EXPECT_EQ (reason.startsWith ("The folder \"" + folder.getFullPathName() + "\" cannot be written to"), row.foldersFault) << reason;
        // Whatever the cause, every reason also names the target.
        EXPECT_TRUE (reason.contains (target.getFullPathName())) << reason;
        EXPECT_EQ (target.loadFileAsString(), "old content");
    }

    // Makes the folder writable again before counting, whichever row ran last.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    EXPECT_EQ (filesIn (folder), 1);
}

TEST (SafeFileWrite, TheFileIsSyncedBeforeTheRenameAndTheFolderAfterAndAFailedSyncKeepsTheOldFile)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-sync");
    const auto target = folder.getChildFile ("Mix.zorv");
    ASSERT_TRUE (target.replaceWithText ("old content"));

    {
        FileCallRecorder calls;
        ASSERT_TRUE (SafeFileWrite::writeText (target, "new content").wasOk());
        // A successful write must make exactly the call sequence the recorder gives for replacing
        // Mix.zorv in this folder.
        EXPECT_EQ (calls.callsIn (folder), FileCallRecorder::callsReplacing ("Mix.zorv"));
    }

    // The file's sync fails: nothing is renamed, the old file stays.
    {
        FileCallRecorder calls;
        // Only the partial file's fsync fails, so the calls end at open, write and fsync with no
        // rename, and the reason carries the EIO text of that failure.
        calls.failFsyncOf = FileCallRecorder::isPartialFile;
        const auto result = SafeFileWrite::writeText (target, "newer content");
        EXPECT_TRUE (result.failed());
        EXPECT_TRUE (result.getErrorMessage().contains (std::strerror (EIO))) << result.getErrorMessage();
        EXPECT_EQ (calls.callsIn (folder), juce::StringArray ({ "open <partial>", "write <partial>", "fsync <partial>" }));
    }

    // Still the first write's content: the failed one renamed nothing.
    EXPECT_EQ (target.loadFileAsString(), "new content");
    EXPECT_EQ (filesIn (folder), 1);

    // The folder's sync fails: the write is not reported as done.
    {
        FileCallRecorder calls;
        // Now only the fsync of a folder fails; the write must still be reported as a failure and
        // leave no stray file.
        calls.failFsyncOf = [] (const juce::File& f) { return f.isDirectory(); };
        const auto result = SafeFileWrite::writeText (target, "newest content");
        EXPECT_TRUE (result.failed());
        EXPECT_TRUE (result.getErrorMessage().contains ("synced")) << result.getErrorMessage();
    }

    EXPECT_EQ (filesIn (folder), 1);
}

// The engine's own writers, not SafeFileWrite itself, are held to the same calls and failure
// rules.
TEST (SafeFileWrite, SessionsRendersAndUnitFilesAreSyncedBeforeTheyReplaceTheOldFile)
{
    const auto folder = TestEnvironment::freshFolder ("durable-writes");
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("durable-audio").getChildFile ("tone.wav"),
                                                         48000.0, 1, 4800, 24, [] (int, double i) { return 0.2 * std::sin (0.03 * i); });

    // A standalone engine playing from its own transport, with the basic audio formats, prepared
    // at 48 kHz in blocks of 512.
    auto engine = std::make_unique<ConsoleProcessor>();
    engine->setStandaloneHost (true);
    engine->setPlayHead (&engine->getTransport());
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (48000.0, 512);
    // A channel with a file gives the session and the render something to write.
    ASSERT_TRUE (engine->loadChannelFile (0, tone.getFullPathName(), -1));

    const auto onItsOwnThread = [] (std::function<bool()> write)
    {
        bool result = false;
        // result is captured by reference and read only after join, so the thread never outlives
        // it.
        std::thread thread ([&] { result = write(); });
        thread.join();
        return result;
    };

    struct Writer
    {
        const char* name;
        juce::File target;
        std::function<bool (const juce::File&)> write;
    };

    // The pinned unit ignores the file it is given and writes to getPinnedUnitFile, which is
    // therefore also its target.
    const Writer writers[] = {
        { "session", folder.getChildFile ("Mix.zorv"), [&] (const juce::File& f) { return engine->saveSession (f); } },
        { "render", folder.getChildFile ("Mix.wav"), [&] (const juce::File& f)
            {
                return onItsOwnThread ([&] { return engine->renderMasterOut (RenderFormat { 1, 0.0 }, f, 48000.0, {}); });
            } },
        { "unit file", folder.getChildFile ("Unit.json"), [&] (const juce::File& f) { return engine->saveUnitFile (f, "Unit"); } },
        { "pinned unit", getPinnedUnitFile(), [&] (const juce::File&) { return engine->pinCurrentUnit(); } },
    };

    for (const auto& writer : writers)
    {
        SCOPED_TRACE (writer.name);
        const auto& target = writer.target;
        const auto place = target.getParentDirectory();
        // The pinned unit file's folder may not exist yet; createDirectory also succeeds on a
        // folder that exists.
        ASSERT_TRUE (place.createDirectory());
        ASSERT_TRUE (target.replaceWithText ("old content"));

        {
            FileCallRecorder calls;
            EXPECT_TRUE (writer.write (target));
            EXPECT_EQ (calls.callsIn (place), FileCallRecorder::callsReplacing (target.getFileName()));
        }

        const auto written = AudioFileFixtures::load (target);
        // 11 is the length of old content: the first write must have replaced it, so the later
        // equality shows the new file kept, not an untouched old one.
        ASSERT_NE (written, juce::MemoryBlock ("old content", 11));

        // A sync that fails keeps the file written before, and nothing beside it.
        const auto before = TestEnvironment::fileNamesIn (place);

        {
            FileCallRecorder calls;
            calls.failFsyncOf = FileCallRecorder::isPartialFile;
            // With the partial file's sync failing, each writer must report false.
            EXPECT_FALSE (writer.write (target));
        }

        // The same bytes as before and the same names in the folder: the earlier file kept and no
        // partial file beside it.
        EXPECT_EQ (AudioFileFixtures::load (target), written);
        EXPECT_EQ (TestEnvironment::fileNamesIn (place), before);

        {
            FileCallRecorder calls;
            calls.failFsyncOf = [] (const juce::File& f) { return f.isDirectory(); };
            // A failing sync of the folder must make each writer report false as well.
            EXPECT_FALSE (writer.write (target));
        }
    }

    // The pinned unit file lies outside the fresh folders, so the test removes it itself.
    getPinnedUnitFile().deleteFile();
}
