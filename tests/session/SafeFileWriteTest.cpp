#include "session/SafeFileWrite.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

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
