#include "app/ZorvConsoleApplication.h"
#include "console/ConsoleProcessor.h"
#include "platform/FileDialog.h"
#include "ui/dialogs/SessionControls.h"
#include "ui/plugins/InsertLoader.h"
#include "ui/plugins/PluginScanControl.h"
#include "ui/strips/ChannelFileLoadButton.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

/*  Every file chooser of the console opens without forking the console. A
    fork write-protects every private page of the process: a playing
    console's audio thread then faults at each page it writes, block after
    block. The test writes a buffer of its own, opens a chooser, and writes
    the buffer again: a fork in between makes every page fault once more.
*/

namespace
{
    /** Memory this thread has written; written again, it takes no page
        fault unless something write-protected it meanwhile. */
    class WrittenMemory
    {
    public:
        WrittenMemory()
        {
            memory = static_cast<char*> (::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));

            if (memory == MAP_FAILED)
            {
                memory = nullptr;
                return;
            }

            // One fault a page, so that a write-protected page shows.
            ::madvise (memory, bytes, MADV_NOHUGEPAGE);
            faultsWritingItAgain();
        }

        ~WrittenMemory()
        {
            if (memory != nullptr)
                ::munmap (memory, bytes);
        }

        bool isValid() const noexcept { return memory != nullptr; }

        /** The page faults of this thread while it writes every page. */
        long faultsWritingItAgain()
        {
            const auto before = threadFaults();

            for (size_t page = 0; page < bytes; page += pageBytes)
                memory[page] = (char) (memory[page] + 1);

            return threadFaults() - before;
        }

        static constexpr size_t pageBytes = 4096;
        static constexpr size_t bytes = (size_t) 32 << 20;
        static constexpr long pages = (long) (bytes / pageBytes);

    private:
        static long threadFaults()
        {
            rusage usage {};
            ::getrusage (RUSAGE_THREAD, &usage);
            return usage.ru_minflt;
        }

        char* memory = nullptr;
    };

    using MainWindow = ZorvConsoleApplication::MainWindow;

    /** A chooser of the console opened; closing is what the returned
        function does (the chooser's owner goes). */
    struct OpenedChooser
    {
        const char* name;
        std::function<std::function<void()>()> open;
    };

    std::vector<OpenedChooser> everyChooser (ConsoleProcessor& engine, const juce::File& folder)
    {
        return {
            { "Open Zorv Session", [folder]
              {
                  nativeFileChooser() ({ "Open Zorv Session", folder, "*.zorv", false, false }, [] (const juce::File&) {});
                  return std::function<void()> ([] { closeOpenFileChoosers(); });
              } },
            { "Load Audio File", [&engine, folder]
              {
                  auto button = std::make_shared<ChannelFileLoadButton>();
                  button->processor = &engine;
                  button->launchFileChooser (folder);
                  return std::function<void()> ([button]() mutable { button.reset(); });
              } },
            { "Select folder containing your Zorv plugins", [&engine]
              {
                  struct Scan
                  {
                      explicit Scan (ConsoleProcessor& e) : loader (ConsoleSurface (e)), control (ConsoleSurface (e), loader, editor) {}
                      InsertLoader loader;
                      juce::Component editor;
                      PluginScanControl control;
                  };

                  auto scan = std::make_shared<Scan> (engine);
                  scan->control.chooseScanFolder();
                  return std::function<void()> ([scan]() mutable { scan.reset(); });
              } },
            { "Save Zorv Session", [window = std::make_shared<MainWindow> ("Zorv Console")]
              {
                  window->quitApplication = [] {};
                  window->launchSaveChooser ([] (const juce::File&) {});
                  return std::function<void()> ([window] { window->fileChooser.reset(); });
              } },
        };
    }
}

TEST (FileChoosers, OpeningAnyChooserNeverForksTheConsole)
{
    // No desktop dialog program: the framework's own dialog box.
    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const auto emptyFolder = TestEnvironment::freshFolder ("no-dialog-programs");
    ::setenv ("PATH", emptyFolder.getFullPathName().toRawUTF8(), 1);
    FileDialog::lookUpDesktopProgramAgain();

    ConsoleProcessor engine;
    engine.prepareToPlay (48000.0, 512);
    engine.setDefaultPluginFolder (emptyFolder);

    WrittenMemory memory;
    ASSERT_TRUE (memory.isValid());

    for (const auto& chooser : everyChooser (engine, emptyFolder))
    {
        SCOPED_TRACE (chooser.name);
        memory.faultsWritingItAgain();
        const auto close = chooser.open();
        MessageLoop::runFor (200);

        // A fork would fault every page; a stray fault or two is not one.
        EXPECT_LT (memory.faultsWritingItAgain(), WrittenMemory::pages / 10);
        close();
        MessageLoop::runFor (50);
    }

    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
    FileDialog::lookUpDesktopProgramAgain();
}

namespace
{
    /** A stand-in for the desktop's dialog program: writes the arguments it
        was given, one a line, beside itself and answers with a file. */
    juce::File writeDialogProgram (const juce::File& folder, const juce::String& name, const juce::String& answer)
    {
        const auto program = folder.getChildFile (name);
        program.replaceWithText ("#!/bin/sh\n"
                                 "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$0.arguments\"\n"
                                 "printf '%s\\n' '" + answer + "'\n",
                                 false, false, "\n");
        program.setExecutePermission (true);
        return program;
    }
}

TEST (FileChoosers, TheDesktopsDialogProgramRunsWithoutACopyOfTheConsoleAndAnswers)
{
    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const auto savedKde = juce::SystemStats::getEnvironmentVariable ("KDE_FULL_SESSION", {});
    const auto folder = TestEnvironment::freshFolder ("dialog-programs");
    const auto start = folder.getChildFile ("Sessions");
    ASSERT_TRUE (start.createDirectory());
    const auto chosen = start.getChildFile ("My Song.zorv");

    struct Case
    {
        const char* kdeSession;
        const char* program;
        juce::StringArray expected;   // the arguments after the program's path
    };

    const auto startName = start.getChildFile ("Untitled.zorv");
    const Case cases[] {
        { "", "zenity", { "--file-selection", "--confirm-overwrite", "--title=Save Zorv Session", "--save",
                          "--file-filter=*.zorv", "--filename=" + startName.getFullPathName() } },
        { "true", "kdialog", { "--title=Save Zorv Session", "--getsavefilename", start.getFullPathName(), "(*.zorv)" } },
    };

    WrittenMemory memory;
    ASSERT_TRUE (memory.isValid());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.program);
        const auto programs = folder.getChildFile (c.program);
        ASSERT_TRUE (programs.createDirectory());
        const auto program = writeDialogProgram (programs, c.program, chosen.getFullPathName());
        writeDialogProgram (programs, juce::String (c.program) == "zenity" ? "kdialog-not" : "zenity", "/wrong");

        ::setenv ("PATH", (programs.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
        ::setenv ("KDE_FULL_SESSION", c.kdeSession, 1);
        FileDialog::lookUpDesktopProgramAgain();
        ASSERT_EQ (FileDialog::desktopProgram().executable, program);

        memory.faultsWritingItAgain();
        bool answered = false;
        juce::File result;

        nativeFileChooser() ({ "Save Zorv Session", startName, "*.zorv", true, true }, [&] (const juce::File& file)
        {
            answered = true;
            result = file;
        });

        EXPECT_LT (memory.faultsWritingItAgain(), WrittenMemory::pages / 10);
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return answered; }, 30000));
        EXPECT_EQ (result, chosen);

        juce::StringArray arguments;
        arguments.addLines (programs.getChildFile (juce::String (c.program) + ".arguments").loadFileAsString());
        arguments.removeEmptyStrings();

        // An owner window is named only when the console has one open.
        if (const int attach = arguments.indexOf ("--attach"); attach >= 0)
            arguments.removeRange (attach, 2);

        for (int i = arguments.size(); --i >= 0;)
            if (arguments[i].startsWith ("--attach=") || arguments[i] == "--modal")
                arguments.remove (i);
        EXPECT_EQ (arguments.joinIntoString ("|"), c.expected.joinIntoString ("|"));
    }

    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
    ::setenv ("KDE_FULL_SESSION", savedKde.toRawUTF8(), 1);
    FileDialog::lookUpDesktopProgramAgain();
}

TEST (FileChoosers, TheDesktopsDialogBelongsToTheConsoleWindow)
{
    // A dialog program of its own is a window of its own: told which window
    // it belongs to (transient for it, modal to it), the window manager
    // keeps it above the console, and a click on the console does not bury
    // it under the console.
    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const auto savedKde = juce::SystemStats::getEnvironmentVariable ("KDE_FULL_SESSION", {});
    const auto folder = TestEnvironment::freshFolder ("dialog-owner");

    juce::DocumentWindow console ("Zorv Console", juce::Colours::black, juce::DocumentWindow::allButtons);
    console.setSize (400, 300);
    console.setVisible (true);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return console.getWindowHandle() != nullptr; }, 5000));
    const auto owner = juce::String ((juce::uint64) (juce::pointer_sized_uint) console.getWindowHandle());

    const struct { const char* program; const char* kdeSession; juce::StringArray ownerArguments; } cases[] {
        { "zenity", "", { "--attach=" + owner, "--modal" } },
        { "kdialog", "true", { "--attach", owner } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.program);
        const auto programs = folder.getChildFile (c.program);
        ASSERT_TRUE (programs.createDirectory());
        writeDialogProgram (programs, c.program, folder.getChildFile ("mix.wav").getFullPathName());
        ::setenv ("PATH", (programs.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
        ::setenv ("KDE_FULL_SESSION", c.kdeSession, 1);
        FileDialog::lookUpDesktopProgramAgain();

        bool answered = false;
        nativeFileChooser() ({ "Save Render Output", folder.getChildFile ("MasterOut.wav"), "*.wav", true, true },
                             [&] (const juce::File&) { answered = true; });
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return answered; }, 30000));

        juce::StringArray arguments;
        arguments.addLines (programs.getChildFile (juce::String (c.program) + ".arguments").loadFileAsString());
        const int at = arguments.indexOf (c.ownerArguments[0]);
        ASSERT_GE (at, 0) << arguments.joinIntoString (" ");
        EXPECT_EQ (arguments[at + 1], c.ownerArguments[1]);
    }

    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
    ::setenv ("KDE_FULL_SESSION", savedKde.toRawUTF8(), 1);
    FileDialog::lookUpDesktopProgramAgain();
}
