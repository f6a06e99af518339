#include "session/SafeFileWrite.h"
#include "support/FileSizeLimit.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

/*  Writing through a temporary file beside the target: the target is either
    the whole new file or what it was, and nothing is left beside it.
*/

namespace
{
    int filesIn (const juce::File& folder)
    {
        return folder.getNumberOfChildFiles (juce::File::findFiles, "*");   // hidden ones included
    }
}

TEST (SafeFileWrite, ReplacesOnlyAfterAWholeWrite)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite");
    const auto target = folder.getChildFile ("mix.zorv");
    ASSERT_TRUE (target.replaceWithText ("old content"));

    // A write that fails half-way keeps the old file.
    const auto failed = SafeFileWrite::writeStream (target, [] (juce::OutputStream& out)
    {
        out << "half of the new";
        return false;
    });
    EXPECT_TRUE (failed.failed());
    EXPECT_EQ (target.loadFileAsString(), "old content");
    EXPECT_EQ (filesIn (folder), 1);

    // An object given up without a commit keeps it too.
    {
        SafeFileWrite write (target);
        ASSERT_TRUE (write.isOpen());
        EXPECT_EQ (write.getTemporaryFile().getParentDirectory(), folder);
        *write.getStream() << "abandoned";
    }
    EXPECT_EQ (target.loadFileAsString(), "old content");
    EXPECT_EQ (filesIn (folder), 1);

    // A failure marked by the writer refuses the commit.
    {
        SafeFileWrite write (target);
        *write.getStream() << "cancelled";
        write.fail ("Cancelled.");
        EXPECT_FALSE (write.commit());
        EXPECT_EQ (write.getErrorText(), "Cancelled.");
    }
    EXPECT_EQ (target.loadFileAsString(), "old content");

    // A whole write replaces it.
    EXPECT_TRUE (SafeFileWrite::writeText (target, "line one\nline two\r\n").wasOk());
    EXPECT_EQ (target.loadFileAsString(), "line one\r\nline two\r\n");
    EXPECT_EQ (filesIn (folder), 1);
}

TEST (SafeFileWrite, AStreamOwnerLeavesTheResultToCommit)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite");
    const auto target = folder.getChildFile ("render.wav");

    SafeFileWrite write (target);
    {
        auto owned = write.createStreamForOwner();
        ASSERT_NE (owned, nullptr);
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

    struct Row { juce::File target; const char* reasonContains; };
    const Row rows[] = {
        { juce::File(), "No file" },
        { folder, "is a folder" },
        { folder.getChildFile ("missing").getChildFile ("x.zorv"), "does not exist" },
    };

    for (const auto& row : rows)
    {
        SafeFileWrite write (row.target);
        EXPECT_FALSE (write.isOpen());
        EXPECT_EQ (write.createStreamForOwner(), nullptr);
        EXPECT_FALSE (write.commit());
        EXPECT_TRUE (write.getErrorText().contains (row.reasonContains)) << write.getErrorText();

        const auto result = SafeFileWrite::writeText (row.target, "x");
        EXPECT_TRUE (result.failed());
    }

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

    juce::String text;

    for (int line = 0; text.length() < 200000; ++line)
        text << "<LANE index=\"" << line << "\" values=\"0.25,0.5,0.75\"/>\n";

    const auto size = (juce::int64) text.getNumBytesAsUTF8();
    std::vector<juce::int64> limits;

    for (juce::int64 d = -2; d <= 40; ++d)
        limits.push_back (size - d);

    for (juce::int64 edge = size - size % 4096; edge > size - 72 * 1024; edge -= 4096)
        for (const juce::int64 d : { -1, 0, 1 })
            limits.push_back (edge + d);

    for (const auto limitBytes : limits)
    {
        SCOPED_TRACE ("room for " + juce::String (limitBytes) + " of " + juce::String (size) + " bytes");
        ASSERT_TRUE (target.replaceWithText ("old content"));
        juce::Result result = juce::Result::ok();

        {
            const FileSizeLimit limit ((rlim_t) limitBytes);
            ASSERT_TRUE (limit.isValid());
            result = SafeFileWrite::writeStream (target, [&text] (juce::OutputStream& out)
            {
                return out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
            });
        }

        EXPECT_EQ (result.wasOk(), limitBytes >= size);
        EXPECT_EQ (target.loadFileAsString(), result.wasOk() ? text : juce::String ("old content"));
        EXPECT_EQ (filesIn (folder), 1);

        if (result.failed())
        {
            EXPECT_TRUE (result.getErrorMessage().contains ("could not be written")) << result.getErrorMessage();
        }
    }
}

TEST (SafeFileWrite, PartialFilesOfKilledWritesAreRemovedByTheNextWrite)
{
    const auto folder = TestEnvironment::freshFolder ("safewrite-stale");
    const auto target = folder.getChildFile ("Mix.zorv");

    // A process id that no process has any more.
    const pid_t gone = ::fork();

    if (gone == 0)
        ::_exit (0);

    ASSERT_GT (gone, 0);
    int status = 0;
    ASSERT_EQ (::waitpid (gone, &status, 0), gone);

    const auto partialOf = [] (const juce::File& file, int pid, int n)
    {
        return file.getSiblingFile ("." + file.getFileName() + "." + juce::String (pid) + "-" + juce::String (n)
                                    + SafeFileWrite::partialFileSuffix);
    };

    const juce::File abandoned[] = { partialOf (target, gone, 0), partialOf (target, gone, 7) };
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

    ASSERT_EQ (SafeFileWrite::findAbandonedPartialFiles (target).size(), 2);
    EXPECT_TRUE (SafeFileWrite::writeText (target, "whole session").wasOk());

    for (const auto& f : abandoned)
        EXPECT_FALSE (f.exists()) << f.getFileName();

    for (const auto& f : kept)
        EXPECT_EQ (f.loadFileAsString(), "someone else's") << f.getFileName();

    EXPECT_EQ (target.loadFileAsString(), "whole session");
}
