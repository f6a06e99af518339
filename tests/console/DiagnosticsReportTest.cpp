/*
 * Tests the diagnostics reports an engine writes: the rolling report its timer tick writes once
 * new events have arrived, and the crash reports the crash handler writes for every engine in the
 * instance table, including from real signals in forked children. A fixture installs a fake wall
 * clock, millisecond counter, time zone, machine and host through setDiagnosticsReportEnvironment
 * and the platform's test clock, then empties the diagnostics folder. Because of that, headers and
 * event times are fixed and whole files can be compared byte for byte with golden text. Later
 * tests call the formatting functions directly: event lines, ring order, sample rate, host line,
 * dates and the zone header.
 */
#include "console/ConsoleProcessor.h"
#include "console/DiagnosticsReport.h"
#include "engine/RenderWorkers.h"
#include "platform/Platform.h"
#include "support/FakePluginInstance.h"
#include "support/FileSizeLimit.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "support/WatchedWavFormat.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <chrono>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    //==============================================================================
    // The world the reports see: a wall clock, a time zone with an optional
    // daylight-saving start, a machine and a program file time, all fixed by
    // the test. The monotonic millisecond counter moves with the wall clock.

    constexpr juce::int64 runStartMs = 1797120309000;    // 13 Dec 2026 00:05:09 UTC
    constexpr juce::int64 writtenMs = 1797169250000;     // 13 Dec 2026 13:40:50 UTC
    constexpr juce::int64 builtMs = 1773039784000;       // 9 Mar 2026 07:03:04 UTC

    // Atomics, so that whichever thread the report code runs on, a crashing one included, reads
    // the values the test stored last.
    std::atomic<juce::int64> wallClockMs { runStartMs };
    std::atomic<juce::uint32> counterMs { 0 };
    std::atomic<int> standardOffsetSeconds { 0 };
    // The largest int64 means daylight time never starts, so fakeUtcOffset returns the standard
    // offset alone.
    std::atomic<juce::int64> daylightFromMs { std::numeric_limits<juce::int64>::max() };
    // SetUp stores an empty host, which leaves the Host line out of a report, as
    // HostLineOnlyUnderAKnownHost checks.
    std::atomic<const char*> hostText { "" };

    juce::int64 fakeWallClock()           { return wallClockMs.load(); }
    juce::uint32 fakeCounter()            { return counterMs.load(); }
    // Padded with spaces and a tab on purpose: the golden CPU line expects the report to trim
    // them.
    juce::String fakeProcessorName()      { return "  Zorv Test CPU @ 3.20GHz \t"; }
    juce::String fakeOperatingSystem()    { return "Linux Test 6.1"; }
    juce::int64 fakeExecutableTime()      { return builtMs; }
    juce::String fakeHost()               { return hostText.load(); }

    // For example, a standard offset of 3600 and a time at or after daylightFromMs give 7200
    // seconds ahead of UTC.
    int fakeUtcOffset (juce::int64 timeMs)
    {
        return standardOffsetSeconds.load() + (timeMs >= daylightFromMs.load() ? 3600 : 0);
    }

    std::string bytesOf (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return std::string (static_cast<const char*> (data.getData()), data.getSize());
    }

    // Inserts CR before each LF: "a\nb\n" becomes "a\r\nb\r\n", the ending the report files are
    // expected to use.
    std::string withCrLf (const std::string& text)
    {
        std::string out;

        for (auto c : text)
        {
            if (c == '\n')
                out += '\r';

            out += c;
        }

        return out;
    }

    struct LoggedEvent
    {
        uint16_t code;
        int a, b;
    };

    std::vector<LoggedEvent> eventsWithCode (const ConsoleProcessor& engine, uint16_t code)
    {
        std::vector<LoggedEvent> found;
        // Scans the first min(totalCount, capacity) slots in storage order and keeps those whose
        // code matches.
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                found.push_back ({ code, engine.getDiagnosticsEvents().events[i].a, engine.getDiagnosticsEvents().events[i].b });

        return found;
    }

    /** Lines of a report body, without the line ends. */
    juce::StringArray linesOf (const juce::String& text)
    {
        juce::StringArray lines;
        lines.addTokens (text, "\n", {});

        // A body that ends in a newline leaves an empty last token; dropping it makes the final
        // element the report's last line.
        if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
            lines.remove (lines.size() - 1);

        return lines;
    }

    //==============================================================================
    /** An audio device that only reports the dropout count the test sets. */
    class XRunDevice final : public juce::AudioIODevice
    {
    public:
        // Holds a reference to the test's counter, so a store into it is what the next
        // getXRunCount returns.
        explicit XRunDevice (std::atomic<int>& count) : juce::AudioIODevice ("XRun Out", "XRun"), xruns (count) {}

        juce::StringArray getOutputChannelNames() override      { return { "L", "R" }; }
        juce::StringArray getInputChannelNames() override       { return {}; }
        juce::Array<double> getAvailableSampleRates() override  { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override     { return { 256 }; }
        int getDefaultBufferSize() override                     { return 256; }

        // Accepts any request and only remembers the output channels it was opened with; it never
        // reports an error.
        juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override
        {
            outputChannels = outputs;
            isOpenNow = true;
            return {};
        }

        void close() override                                   { isOpenNow = false; }
        bool isOpen() override                                  { return isOpenNow; }

        // Tells the callback the device is about to start, as a real device does, before marking
        // itself playing.
        void start (juce::AudioIODeviceCallback* newCallback) override
        {
            callback = newCallback;

            if (callback != nullptr)
                callback->audioDeviceAboutToStart (this);

            playing = true;
        }

        void stop() override
        {
            // audioDeviceStopped is only sent after a start, so stopping an idle device calls
            // nothing.
            if (playing && callback != nullptr)
                callback->audioDeviceStopped();

            playing = false;
        }

        bool isPlaying() override                               { return playing; }
        juce::String getLastError() override                    { return {}; }
        int getCurrentBufferSizeSamples() override              { return 256; }
        double getCurrentSampleRate() override                  { return 48000.0; }
        int getCurrentBitDepth() override                       { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return outputChannels; }
        juce::BigInteger getActiveInputChannels() const override  { return {}; }
        int getOutputLatencyInSamples() override                { return 0; }
        int getInputLatencyInSamples() override                 { return 0; }
        int getXRunCount() const noexcept override              { return xruns.load(); }

    private:
        std::atomic<int>& xruns;
        juce::AudioIODeviceCallback* callback = nullptr;
        juce::BigInteger outputChannels;
        bool isOpenNow = false, playing = false;
    };

    // Offers one output device, named like XRunDevice, so AudioDeviceManager::initialise opens it
    // as the default.
    class XRunDeviceType final : public juce::AudioIODeviceType
    {
    public:
        explicit XRunDeviceType (std::atomic<int>& count) : juce::AudioIODeviceType ("XRun"), xruns (count) {}

        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool wantInputNames) const override
        {
            return wantInputNames ? juce::StringArray() : juce::StringArray ("XRun Out");
        }
        int getDefaultDeviceIndex (bool) const override         { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            return device != nullptr && ! asInput ? 0 : -1;
        }
        bool hasSeparateInputsAndOutputs() const override       { return true; }

        juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
        {
            // Any other name yields no device.
            return outputName == "XRun Out" ? new XRunDevice (xruns) : nullptr;
        }

    private:
        std::atomic<int>& xruns;
    };

    //==============================================================================
    class DiagnosticsReportTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The fake world's globals outlive each test, so every one is reset here before the
            // environment is installed again.
            wallClockMs.store (runStartMs);
            // The 32-bit counter wraps one second after the engine starts.
            counterMs.store (0xFFFFFFFFu - 999u);
            standardOffsetSeconds.store (0);
            daylightFromMs.store (std::numeric_limits<juce::int64>::max());
            hostText.store ("");

            applyEnvironment();
            // Event times come from this counter; with the store above, the first 1000 ms after an
            // engine is constructed run up to the wrap.
            Platform::setMillisecondClockForTesting (&fakeCounter);

            // The first call finds the folder so it can be emptied; the second has to make it
            // again, which the assertion checks.
            folder = getDiagnosticsFolder();
            folder.deleteRecursively();
            folder = getDiagnosticsFolder();
            ASSERT_TRUE (folder.isDirectory());
        }

        void TearDown() override
        {
            // Puts back the real environment and clock for any test that runs after this suite in
            // the same process.
            setDiagnosticsReportEnvironment ({});
            Platform::setMillisecondClockForTesting (nullptr);
        }

        /** Makes the reports see the fake world as it stands now. */
        static void applyEnvironment()
        {
            DiagnosticsReportEnvironment environment;
            environment.currentTimeMs = &fakeWallClock;
            environment.utcOffsetSeconds = &fakeUtcOffset;
            environment.processorName = &fakeProcessorName;
            environment.operatingSystemName = &fakeOperatingSystem;
            environment.executableTimeMs = &fakeExecutableTime;
            environment.hostDescription = &fakeHost;
            setDiagnosticsReportEnvironment (environment);
        }

        static void advanceMs (juce::uint32 ms)
        {
            // Moves the counter and the wall clock together, so an event's offset and the written
            // time agree; fetch_add on the 32-bit counter wraps modulo 2^32.
            counterMs.fetch_add (ms);
            wallClockMs.fetch_add ((juce::int64) ms);
        }

        juce::File fileNamed (const juce::String& name) const
        {
            return folder.getChildFile (name);
        }

        juce::File folder;
    };
}

//==============================================================================
TEST_F (DiagnosticsReportTest, RollingReportMatchesTheGoldenText)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    // It has to be table entry 0, because the file names checked below end in _0.
    ASSERT_EQ (engine->getInstanceIndex(), 0);
    // Set directly through the probe rather than by preparing the engine, so the report prints
    // exactly these values.
    ConsoleProbe::preparedSampleRate (*engine) = 48000.0;
    ConsoleProbe::preparedBlockSize (*engine) = 256;

    // The counter began 1000 ms before its wrap, so at this event it reads 500, yet the line still
    // shows 1.50s.
    advanceMs (1500);                      // across the counter's wrap
    engine->getDiagnosticsEvents().push (PREPARED, 480, 256, 0.0f);
    advanceMs (83456 - 1500);
    engine->getDiagnosticsEvents().push (TRANSPORT_PLAY, 0, 0, 2.5f);
    // Code 3 has no name and prints as UNKNOWN; a and b come out as 16-bit values (70000 − 65536 =
    // 4464, 40000 − 65536 = −25536), and the tiny value is left out like zero.
    engine->getDiagnosticsEvents().push (3, 70000, 40000, 0.00000000001f);
    engine->getDiagnosticsEvents().push (TRANSPORT_STOP, 0, 0, -0.5f);
    advanceMs (10);
    engine->getDiagnosticsEvents().push (NAN_DETECTED, -1, 0, 0.0f);
    // Written comes from the wall clock at the moment of writing, not from the counter.
    wallClockMs.store (writtenMs);

    // With six events not yet reported, one tick writes the rolling report.
    engine->timerCallback();

    // Six events: APP_STARTED, which construction logs at 0.00s, and the five pushed above. Offset
    // zero prints as UTCZ, and no Host line follows Block Size because the host text is empty.
    const std::string golden =
        "Run started: 13 Dec 2026 12:05:09am\n"
        "Written:     13 Dec 2026 1:40:50pm\n"
        "Time zone:   UTCZ\n"
        "Reason:      rolling\n"
        "\n"
        "=== Zorv Console Standalone Diagnostics ===\n"
        "Version: 1.0\n"
        "Build: 9 Mar 2026 7:03:04 (UTCZ)\n"
        "OS: Linux Test 6.1\n"
        "CPU: Zorv Test CPU @ 3.20GHz\n"
        "Sample Rate: 48000 Hz\n"
        "Block Size: 256\n"
        "Total events: 6\n"
        "--- Event Log ---\n"
        "[0.00s] APP_STARTED a=0 b=0\n"
        "[1.50s] PREPARED a=480 b=256\n"
        "[83.46s] TRANSPORT_PLAY a=0 b=0 f=2.5000\n"
        "[83.46s] UNKNOWN a=4464 b=-25536\n"
        "[83.46s] TRANSPORT_STOP a=0 b=0 f=-0.5000\n"
        "[83.47s] NAN_DETECTED a=-1 b=0\n"
        "--- End ---\n";

    // Plain 8-bit text, no byte-order mark, every line ending in CR LF.
    EXPECT_EQ (bytesOf (fileNamed ("ZorvConsoleStandalone_0_diag.txt")), withCrLf (golden));
    EXPECT_EQ (engine->getDiagnosticsReportRecord().countAtLastReport, 6);
    // The record keeps the body from the "=== " banner onward, without the header above it.
    EXPECT_EQ (engine->getDiagnosticsReportRecord().lastReportText.toStdString(), golden.substr (golden.find ("=== ")));
}

TEST_F (DiagnosticsReportTest, CrashReportMatchesTheGoldenTextAndKeepsTheEarlierCrashReport)
{
    // A zone one hour east of UTC that moves to daylight time on 29 Mar 2026:
    // the build time (March) and the run (July) see different offsets.
    standardOffsetSeconds.store (3600);
    daylightFromMs.store (1774746000000);      // 29 Mar 2026 01:00 UTC
    // Two hours of offset turn 12:00 UTC into 2:00:00pm; the 5004 ms advanced below make the
    // written time 2:00:05pm, and the event falls at 2.00s.
    wallClockMs.store (1782907200000);         // 1 Jul 2026 12:00:00 UTC
    hostText.store ("Some DAW");
    applyEnvironment();

    const auto crashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
    const auto previousCrashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH_prev.txt");
    // Both crash files exist beforehand: the current report should move into _prev, and the older
    // _prev should be dropped.
    ASSERT_TRUE (crashFile.replaceWithText ("crash of the run before\r\n"));
    ASSERT_TRUE (previousCrashFile.replaceWithText ("crash of an older run\r\n"));

    auto engine = std::make_unique<ConsoleProcessor>();
    ASSERT_EQ (engine->getInstanceIndex(), 0);
    ConsoleProbe::preparedSampleRate (*engine) = 44100.0;
    ConsoleProbe::preparedBlockSize (*engine) = 512;

    advanceMs (2000);
    engine->getDiagnosticsEvents().push (PLUGIN_FAULTED, 103, 2, 0.0f);
    advanceMs (3004);

    // Called with null, not from a signal; the golden below has no Signal, Thread or Plug-in line.
    crashHandler (nullptr);

    // The build time falls before daylight time starts, so 07:03:04 UTC prints as 8:03:04 at
    // UTC+01:00, while the run prints UTC+02:00.
    const std::string golden =
        "Run started: 1 Jul 2026 2:00:00pm\n"
        "Written:     1 Jul 2026 2:00:05pm\n"
        "Time zone:   UTC+02:00\n"
        "Reason:      CRASH\n"
        "\n"
        "=== Zorv Console Standalone Diagnostics ===\n"
        "Version: 1.0\n"
        "Build: 9 Mar 2026 8:03:04 (UTC+01:00)\n"
        "OS: Linux Test 6.1\n"
        "CPU: Zorv Test CPU @ 3.20GHz\n"
        "Sample Rate: 44100 Hz\n"
        "Block Size: 512\n"
        "Host: Some DAW\n"
        "Total events: 2\n"
        "--- Event Log ---\n"
        "[0.00s] APP_STARTED a=0 b=0\n"
        "[2.00s] PLUGIN_FAULTED a=103 b=2\n"
        "--- End ---\n";

    EXPECT_EQ (bytesOf (crashFile), withCrLf (golden));
    EXPECT_EQ (previousCrashFile.loadFileAsString(), "crash of the run before\r\n");
    EXPECT_EQ (engine->getDiagnosticsReportRecord().countAtLastReport, 2);
    // Crash reports leave lastReportText alone, while countAtLastReport still moves to 2.
    EXPECT_TRUE (engine->getDiagnosticsReportRecord().lastReportText.isEmpty()) << "a crash report is not a rolling report";

    // A crash report is written even without new events, and the one it
    // replaces becomes the previous one.
    crashHandler (nullptr);
    EXPECT_EQ (bytesOf (previousCrashFile), withCrLf (golden));
    EXPECT_EQ (bytesOf (crashFile), withCrLf (golden));
}

TEST_F (DiagnosticsReportTest, CrashReportIsWrittenFromInsideTheSignalHandler)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    ASSERT_EQ (engine->getInstanceIndex(), 0);
    // After 1250 ms the event reads 1.25s, and the written time, in whole seconds, is one second
    // after the start.
    advanceMs (1250);
    engine->getDiagnosticsEvents().push (PLUGIN_FAULTED, 5, 1, 0.0f);

    const auto crashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
    ASSERT_TRUE (crashFile.replaceWithText ("crash of the run before\r\n"));

    // The handler is installed, and the crash happens, only in a child
    // process: this test process keeps its own signal handling.
    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        ::alarm (10);
        // The handler's reference to an engine constructed before the fork lets the child write
        // that engine's report.
        juce::SystemStats::setApplicationCrashHandler (crashHandler);
        ::raise (SIGSEGV);
        ::_exit (3);
    }

    int status = 0;
    // Reaching this point needs the child to die by SIGKILL; an _exit(3) after raise means the
    // handler returned.
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << "the handler ends the process after writing";

    // The signal and the thread follow the reason; no plug-in ran here.
    const auto report = bytesOf (crashFile);
    // rfind from position 0 can only match at offset 0, so the header must open the file; the
    // thread's name after the quote varies and is not compared.
    EXPECT_EQ (report.rfind (withCrLf ("Run started: 13 Dec 2026 12:05:09am\nWritten:     13 Dec 2026 12:05:10am\n"
                                       "Time zone:   UTCZ\nReason:      CRASH\nSignal:      SIGSEGV (11)\n"
                                       "Thread:      the message thread (\""), 0), 0u) << report;
    // The message thread ran no plug-in, so the report says none was running on it.
    EXPECT_NE (report.find (withCrLf ("\nPlug-in:     none was running on this thread\n\n=== Zorv Console Standalone")),
               std::string::npos) << report;
    EXPECT_NE (report.find (withCrLf ("Total events: 2\n--- Event Log ---\n[0.00s] APP_STARTED a=0 b=0\n"
                                      "[1.25s] PLUGIN_FAULTED a=5 b=1\n--- End ---\n")), std::string::npos);
    // The earlier crash report was rotated into _prev before the new one was written.
    EXPECT_EQ (fileNamed ("ZorvConsoleStandalone_0_CRASH_prev.txt").loadFileAsString(), "crash of the run before\r\n");
}

namespace
{
    /** Runs `crash` in a child process with the console's crash handler
        installed (this test process keeps its own signal handling), ended
        after 20 s at the latest; the child's wait status. The child has only
        the thread that forked it, and a lock another thread held at the
        fork stays held there (the sanitizers' allocator guards none of its
        own): what starts threads (preparing an engine, loading a plug-in)
        belongs inside `crash`. */
    int statusOfCrashInChild (const std::function<void()>& crash)
    {
        const auto child = ::fork();

        if (child == 0)
        {
            ::alarm (20);
            Platform::setCrashHandler (crashHandler);
            crash();
            ::_exit (3);
        }

        int status = 0;
        // −1 when fork or waitpid fails; that is not a signalled status, so every caller's check
        // fails.
        return child > 0 && ::waitpid (child, &status, 0) == child ? status : -1;
    }

    // Volatile, so the compiler cannot prove the recursion endless or remove it; nothing ever
    // clears it.
    volatile bool keepRecursing = true;

    /** Recurses until the thread's stack is gone. */
    [[gnu::noinline]] int overflowStack (int depth)
    {
        // 2 KiB per frame, written at a depth-dependent index, and frame[0] is added after the
        // call, so the frame is kept and the call is not a tail call.
        volatile char frame[2048];
        frame[depth % 2048] = (char) depth;
        return keepRecursing ? overflowStack (depth + 1) + frame[0] : 0;
    }

    /** A hosted plug-in whose blocks, once it is armed, use up the stack of
        the thread that runs them (its preparation runs one block first). */
    class StackEatingPlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            if (armed)
                overflowStack (0);
        }

        using StubPluginInstance::processBlock;
        std::atomic<bool> armed { false };
    };
}

TEST_F (DiagnosticsReportTest, CrashReportIsWrittenWhenAThreadOverflowsItsStack)
{
    // Deeply nested input, or a plug-in, can use up a thread's whole stack:
    // the handler then has no stack of that thread to run on, and needs one
    // of its own. Every kind of thread that runs the console's code or a
    // plug-in's has one: those the console starts, and those it does not
    // (the audio device's) from their first callback.
    enum class Where { installingThread, threadStartedLater, deviceThread, readAheadThread, renderHelper };

    // A one-second 48 kHz mono tone, decoded in the read-ahead case.
    const auto audio = TestEnvironment::freshFolder ("overflow-audio").getChildFile ("tone.wav");
    {
        juce::WavAudioFormat wav;
        juce::AudioBuffer<float> tone (1, 48000);

        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (0, i, 0.25f * std::sin (0.05f * (float) i));

        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (audio.createOutputStream().release(), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }

    const std::pair<Where, const char*> kinds[] = {
        { Where::installingThread, "the thread that installed the handler" },
        { Where::threadStartedLater, "a thread the console starts" },
        { Where::deviceThread, "an audio device's thread, in a plug-in's block" },
        { Where::readAheadThread, "the engine's read-ahead thread, decoding a file" },
        { Where::renderHelper, "a render's helper thread" },
    };

    for (const auto& kind : kinds)
    {
        const auto where = kind.first;
        SCOPED_TRACE (kind.second);

        // A fresh engine per case takes entry 0 again, so every case writes the same crash file,
        // deleted first so that a leftover cannot pass.
        auto engine = std::make_unique<ConsoleProcessor>();
        ASSERT_EQ (engine->getInstanceIndex(), 0);
        const auto crashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
        crashFile.deleteFile();

        const int status = statusOfCrashInChild ([&]
        {
            switch (where)
            {
                case Where::installingThread:
                    // Overflows the child's only thread, which installed the handler.
                    overflowStack (0);
                    break;

                case Where::threadStartedLater:
                {
                    std::thread worker ([]
                    {
                        // The thread asks for its crash stack first, standing for a thread the
                        // console starts, before it overflows.
                        Platform::useCrashStackOnThisThread();
                        overflowStack (0);
                    });
                    worker.join();
                    break;
                }

                case Where::deviceThread:
                {
                    // A thread the console does not make, asking for nothing:
                    // its first block runs the plug-in.
                    auto plugin = std::make_unique<StackEatingPlugin>();
                    auto& armed = plugin->armed;
                    // Placed in master slot 0 while still unarmed, so the block prepareToPlay runs
                    // returns normally.
                    engine->masterInsertSlots()[0].instance = std::move (plugin);
                    engine->prepareToPlay (48000.0, 512);
                    armed = true;

                    // A plain std::thread standing for the device's, which never asks for a crash
                    // stack; the first armed block already overflows, and the 100-block loop only
                    // ends a run that did not.
                    std::thread device ([&]
                    {
                        juce::AudioBuffer<float> buffer (2, 512);
                        juce::MidiBuffer midi;

                        for (int block = 0; block < 100; ++block)
                        {
                            buffer.clear();
                            engine->processBlock (buffer, midi);
                        }
                    });
                    device.join();
                    break;
                }

                case Where::readAheadThread:
                {
                    // A read on a read-ahead thread uses up its stack.
                    engine->getAudioFileFormats().registerFormat (new WatchedWavFormat ([]
                    {
                        char threadName[16] {};

                        if (pthread_getname_np (pthread_self(), threadName, sizeof threadName) == 0
                            && juce::String (threadName) == "File read-ahead")
                            overflowStack (0);
                    }), true);
                    engine->prepareToPlay (48000.0, 512);

                    // After a load the sleep gives the read-ahead thread time to crash; a failed
                    // load falls through to _exit(3) and fails the case.
                    if (engine->loadChannelFile (0, audio.getFullPathName(), -1))
                        juce::Thread::sleep (10000);

                    break;
                }

                case Where::renderHelper:
                {
                    // The task with index 0 spins until another index has run, so the run cannot
                    // finish on the calling thread before the helper overflows.
                    RenderWorkers workers (2);
                    std::atomic<bool> helperRan { false };
                    auto task = [&] (int, int thread)
                    {
                        if (thread != 0)
                        {
                            helperRan = true;
                            overflowStack (0);
                        }

                        while (! helperRan)
                            std::this_thread::yield();
                    };
                    workers.run (2, task);
                    break;
                }
            }
        });

        // Only SIGKILL counts; an exit status, SIGALRM or the overflow's own signal means the
        // handler did not end the process.
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
            << "the handler ends the process after writing (status " << status << ")";

        const auto report = bytesOf (crashFile);
        // These checks only need a whole crash report; how much stack each thread kind had is not
        // read.
        EXPECT_NE (report.find (withCrLf ("Reason:      CRASH\n")), std::string::npos) << "no crash report written";
        EXPECT_NE (report.find ("--- End ---"), std::string::npos) << "the report is whole";
    }
}

TEST_F (DiagnosticsReportTest, APluginThatCrashesItsThreadIsNamedWithTheSlotTheThreadAndTheSignal)
{
    // The user reads the report to know what to take out of the desk.
    ZORV_REQUIRE_TEST_PLUGINS();
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types;
    // The bundle must hold exactly one type, whose name the report is expected to quote.
    vst3.findAllTypesForFile (types, TestPlugins::crashingBundle().getFullPathName());
    ASSERT_EQ (types.size(), 1);
    ASSERT_EQ (types[0]->name, "Zorv Crash Blk");

    struct Case { InsertLocationType kind; int strip, slot; const char* slotName; };
    // Strip and slot are zero-based and the report's names one-based: channel strip 2, slot 1
    // prints as Ch3 Slot 2.
    const Case cases[] { { InsertLocationType::channel, 2, 1, "Ch3 Slot 2" },
                         { InsertLocationType::master, 0, 3, "Master Slot 4" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.slotName);
        auto engine = std::make_unique<ConsoleProcessor>();
        ASSERT_EQ (engine->getInstanceIndex(), 0);

        const auto crashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
        crashFile.deleteFile();

        const int status = statusOfCrashInChild ([&]
        {
            // Prepared here, so that the engine's threads are the child's.
            engine->prepareToPlay (48000.0, 512);

            // Exit status 4 marks a failed load, distinct from 3 and from any signal, so the
            // assertion below fails.
            if (! engine->loadInsertPlugin (c.kind, c.strip, c.slot, *types[0]))
                ::_exit (4);

            // An audio device's thread, feeding every channel a signal.
            std::thread device ([&]
            {
                ::pthread_setname_np (::pthread_self(), "zorv-device");
                // 32 channels with a sine on each, so whichever channel strip holds the plug-in
                // gets signal.
                juce::AudioBuffer<float> buffer (32, 512);
                juce::MidiBuffer midi;

                for (int block = 0; block < 100; ++block)
                {
                    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                        for (int i = 0; i < buffer.getNumSamples(); ++i)
                            buffer.setSample (channel, i, 0.25f * std::sin (0.01f * (float) (block * 512 + i)));

                    engine->processBlock (buffer, midi);
                }
            });
            device.join();
        });

        // SIGKILL means the plug-in's crash reached the handler and the handler ended the process.
        ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
            << "the plug-in crashed the process, and the handler ended it (status " << status << ")";

        const auto report = bytesOf (crashFile);
        // The thread named by pthread_setname_np is reported as the audio thread, with its name
        // quoted.
        EXPECT_NE (report.find (withCrLf ("Reason:      CRASH\nSignal:      SIGSEGV (11)\n"
                                          "Thread:      the audio thread (\"zorv-device\", id ")), std::string::npos) << report;
        EXPECT_NE (report.find (withCrLf ("\nPlug-in:     \"Zorv Crash Blk\" in " + std::string (c.slotName) + "\n\n")),
                   std::string::npos) << report;
        EXPECT_NE (report.find ("--- End ---"), std::string::npos) << "the report is whole";
    }
}

namespace
{
    /** A hosted plug-in that does nothing wrong; counts its blocks. */
    class QuietPlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { ++blocks; }

        using StubPluginInstance::processBlock;
        std::atomic<int> blocks { 0 };
    };
}

TEST_F (DiagnosticsReportTest, ACrashOnTheAudioThreadAfterItsPlugInsReturnedNamesNoPlugIn)
{
    // The audio thread ran a plug-in in every block, and each call returned;
    // then the console's own code crashes on that thread. The report must
    // not send the user after a plug-in that did nothing wrong.
    auto engine = std::make_unique<ConsoleProcessor>();
    ASSERT_EQ (engine->getInstanceIndex(), 0);
    const auto crashFile = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
    crashFile.deleteFile();

    const int status = statusOfCrashInChild ([&]
    {
        // Master slot 1; the block count shows each of the four blocks called the plug-in and got
        // control back.
        auto plugin = std::make_unique<QuietPlugin>();
        auto& blocks = plugin->blocks;
        engine->masterInsertSlots()[1].instance = std::move (plugin);
        engine->prepareToPlay (48000.0, 512);

        std::thread device ([&]
        {
            ::pthread_setname_np (::pthread_self(), "zorv-device");
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;

            for (int block = 0; block < 4; ++block)
            {
                buffer.clear();
                engine->processBlock (buffer, midi);
            }

            // Exit 4 when the plug-in missed a block, so a report naming no plug-in cannot come
            // from a plug-in that never ran.
            if (blocks.load() < 4)
                ::_exit (4);

            ::raise (SIGSEGV);
        });
        device.join();
    });

    ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
        << "the crash ended the process through the handler (status " << status << ")";

    const auto report = bytesOf (crashFile);
    EXPECT_NE (report.find (withCrLf ("Reason:      CRASH\nSignal:      SIGSEGV (11)\nThread:      ")), std::string::npos) << report;
    EXPECT_NE (report.find (withCrLf ("(\"zorv-device\", id ")), std::string::npos) << report;
    // The crash came after every plug-in call had returned, so none is named.
    EXPECT_NE (report.find (withCrLf ("\nPlug-in:     none was running on this thread\n\n")), std::string::npos) << report;
    EXPECT_NE (report.find ("--- End ---"), std::string::npos) << "the report is whole";
}

TEST_F (DiagnosticsReportTest, AFaultInsideTheCrashHandlerEndsTheProcessAtOnce)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    ASSERT_EQ (engine->getInstanceIndex(), 0);

    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        ::alarm (30);

        // A table entry whose engine cannot be read: writing its report
        // faults inside the handler, on the thread already writing.
        const auto size = (sizeof (ConsoleProcessor) + 4095) & ~(size_t) 4095;
        auto* unreadable = ::mmap (nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (unreadable == MAP_FAILED)
            ::_exit (4);

        // Entry 5 now points at memory that faults on any read; entry 0 holds the engine made
        // above, whose report is still expected.
        processorInstanceTable[5].store (static_cast<ConsoleProcessor*> (unreadable));
        juce::SystemStats::setApplicationCrashHandler (crashHandler);
        ::raise (SIGABRT);
        ::_exit (3);
    }

    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    // Measured in the parent from just after the fork, in seconds, against the child's 30 s alarm.
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);
    // A nested fault that waited for the handler it interrupted would hang
    // until the alarm at 30 s ended the child.
    EXPECT_LT (seconds, 25.0) << "the nested fault waited for the handler it interrupted";
    // The fault in entry 5 came after entry 0's report had been written.
    EXPECT_TRUE (fileNamed ("ZorvConsoleStandalone_0_CRASH.txt").existsAsFile()) << "the first engine's report was written";
}

TEST_F (DiagnosticsReportTest, CrashHandlerReportsEveryEngineInTheTableAndNoOther)
{
    std::vector<std::unique_ptr<ConsoleProcessor>> engines;

    // 64 engines fill entries 0 to 63, so the next engine gets none, which the −1 checks.
    for (int i = 0; i < 64; ++i)
        engines.push_back (std::make_unique<ConsoleProcessor>());

    auto extra = std::make_unique<ConsoleProcessor>();
    ASSERT_EQ (extra->getInstanceIndex(), -1);
    // An event only this engine has, so finding it in any report would show that this engine was
    // written.
    extra->getDiagnosticsEvents().push (ENGINE_RESET, 0, 0, 0.0f);

    // Each listed engine has only its APP_STARTED event, hence "Total events: 1".
    crashHandler (nullptr);

    for (int i = 0; i < 64; ++i)
    {
        SCOPED_TRACE (i);
        const auto report = fileNamed ("ZorvConsoleStandalone_" + juce::String (i) + "_CRASH.txt").loadFileAsString();
        EXPECT_TRUE (report.contains ("Reason:      CRASH\r\n"));
        EXPECT_TRUE (report.contains ("Total events: 1\r\n"));
    }

    // The engine without an entry writes no crash report of its own, not even
    // over number 0's.
    writeDiagnosticsReport (*extra, true);
    EXPECT_FALSE (fileNamed ("ZorvConsoleStandalone_0_CRASH.txt").loadFileAsString().contains ("ENGINE_RESET"));
    EXPECT_FALSE (fileNamed ("ZorvConsoleStandalone_0_CRASH_prev.txt").existsAsFile());
    EXPECT_FALSE (fileNamed ("ZorvConsoleStandalone_-1_CRASH.txt").existsAsFile());

    // The extra engine and then the table's engines are destroyed before the test ends.
    extra.reset();
    engines.clear();
}

TEST_F (DiagnosticsReportTest, ConstructionCopiesThePreviousRunsRollingReport)
{
    const auto current = fileNamed ("ZorvConsoleStandalone_0_diag.txt");
    const auto previous = fileNamed ("ZorvConsoleStandalone_0_diag_prev.txt");
    ASSERT_TRUE (current.replaceWithText ("report of the last run\r\n"));
    ASSERT_TRUE (previous.replaceWithText ("report of the run before that\r\n"));

    // Construction copies last run's report into _prev, replacing the older one, and leaves the
    // current file in place.
    auto engine = std::make_unique<ConsoleProcessor>();
    EXPECT_EQ (previous.loadFileAsString(), "report of the last run\r\n");
    EXPECT_EQ (current.loadFileAsString(), "report of the last run\r\n") << "stays until the first rolling report";

    // The first tick replaces the current file with this run's report and leaves _prev as it was.
    engine->timerCallback();
    EXPECT_TRUE (current.loadFileAsString().startsWith ("Run started: 13 Dec 2026 12:05:09am\r\n"));
    EXPECT_EQ (previous.loadFileAsString(), "report of the last run\r\n");

    // A second engine has its own pair of files and leaves the first's alone.
    ASSERT_TRUE (fileNamed ("ZorvConsoleStandalone_1_diag.txt").replaceWithText ("engine 1, last run\r\n"));
    auto second = std::make_unique<ConsoleProcessor>();
    // Engine 1 rotates only its own pair of files.
    EXPECT_EQ (fileNamed ("ZorvConsoleStandalone_1_diag_prev.txt").loadFileAsString(), "engine 1, last run\r\n");
    EXPECT_EQ (previous.loadFileAsString(), "report of the last run\r\n");
}

TEST_F (DiagnosticsReportTest, ReportsInPlaceOfSpecialFilesAreNeitherWaitedOnNorCopiedWithoutEnd)
{
    // In the place of a report of the last run: a FIFO (the start waited for
    // a writer, and so did the crash handler) or a link to an endless device
    // (copied until the disk was full). Neither is copied; the new reports
    // take their places.
    const Watchdog watchdog ("reports in place of special files", 60);
    // A ceiling of 64 << 20 bytes, 64 MiB, so an endless copy stops there; the watchdog ends a run
    // whose open or copy waits.
    const FileSizeLimit diskRoom ((rlim_t) 64 << 20);
    ASSERT_TRUE (diskRoom.isValid());

    const auto current = fileNamed ("ZorvConsoleStandalone_0_diag.txt");
    const auto previous = fileNamed ("ZorvConsoleStandalone_0_diag_prev.txt");
    const auto crash = fileNamed ("ZorvConsoleStandalone_0_CRASH.txt");
    const auto crashPrevious = fileNamed ("ZorvConsoleStandalone_0_CRASH_prev.txt");

    // lstat, not stat: a symlink counts as not regular even if its target were, and so does a
    // FIFO.
    const auto isRegular = [] (const juce::File& file)
    {
        struct stat info {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
    };

    const std::pair<const char*, std::function<bool (const juce::File&)>> kinds[] = {
        { "FIFO", [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0644) == 0; } },
        { "link to /dev/zero", [] (const juce::File& f) { return ::symlink ("/dev/zero", f.getFullPathName().toRawUTF8()) == 0; } },
    };

    for (const auto& [kind, make] : kinds)
    {
        SCOPED_TRACE (kind);

        // unlink removes the FIFO or link itself, so each kind starts with none of the four files
        // present.
        for (const auto& file : { current, previous, crash, crashPrevious })
            ::unlink (file.getFullPathName().toRawUTF8());

        // Special files stand in place of both current reports, the rolling one and the crash one.
        ASSERT_TRUE (make (current));
        ASSERT_TRUE (make (crash));

        auto engine = std::make_unique<ConsoleProcessor>();
        ASSERT_EQ (engine->getInstanceIndex(), 0);
        // Constructing the engine must neither block on the FIFO nor copy from /dev/zero into
        // _prev.
        EXPECT_FALSE (previous.exists()) << "a special file was copied as the last run's report";

        engine->timerCallback();
        // The rolling report replaced the special file with a regular file rather than writing
        // through it.
        EXPECT_TRUE (isRegular (current));
        EXPECT_TRUE (current.loadFileAsString().startsWith ("Run started: ")) << "no rolling report";

        crashHandler (nullptr);
        // The crash report likewise took the place of the special file.
        EXPECT_TRUE (isRegular (crash));
        EXPECT_TRUE (crash.loadFileAsString().contains ("Reason:      CRASH\r\n")) << "no crash report";
        EXPECT_FALSE (crashPrevious.exists()) << "a special file was copied as the last crash report";
    }
}

TEST_F (DiagnosticsReportTest, ConstructionWithoutAPreviousReportCopiesNothing)
{
    // A folder in the report's place blocks the rotation as well.
    struct Case { const char* what; bool folderInPlace; };

    for (const auto& c : { Case { "no earlier report", false }, Case { "a folder named like the report", true } })
    {
        SCOPED_TRACE (c.what);
        // The folder is emptied between cases, and getDiagnosticsFolder makes it again.
        folder.deleteRecursively();
        folder = getDiagnosticsFolder();

        if (c.folderInPlace)
        {
            ASSERT_TRUE (fileNamed ("ZorvConsoleStandalone_0_diag.txt").createDirectory());
        }

        auto engine = std::make_unique<ConsoleProcessor>();
        // With no regular report to copy there is no _prev, and a directory in its place is left
        // standing.
        EXPECT_FALSE (fileNamed ("ZorvConsoleStandalone_0_diag_prev.txt").exists());
        EXPECT_EQ (fileNamed ("ZorvConsoleStandalone_0_diag.txt").isDirectory(), c.folderInPlace);
    }
}

TEST_F (DiagnosticsReportTest, RollingReportIsWrittenOnlyWhenEventsArrived)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    const auto report = fileNamed ("ZorvConsoleStandalone_0_diag.txt");

    // The first tick writes: the ring already holds APP_STARTED.
    engine->timerCallback();
    ASSERT_TRUE (report.existsAsFile());
    ASSERT_TRUE (report.deleteFile());

    // Ticks without new events write nothing, however much time passes.
    for (int tick = 0; tick < 3; ++tick)
    {
        // One second per tick, three times, with no event pushed between ticks.
        advanceMs (1000);
        engine->timerCallback();
    }

    EXPECT_FALSE (report.existsAsFile());

    engine->getDiagnosticsEvents().push (SESSION_LOADED, 0, 0, 0.0f);
    engine->timerCallback();
    ASSERT_TRUE (report.existsAsFile());
    const auto text = report.loadFileAsString();
    // Three seconds have passed, so the event reads 3.00s and Written is three seconds after the
    // start.
    EXPECT_TRUE (text.contains ("Written:     13 Dec 2026 12:05:12am\r\n"));
    EXPECT_TRUE (text.contains ("Total events: 2\r\n"));
    EXPECT_TRUE (text.contains ("[3.00s] SESSION_LOADED a=0 b=0\r\n"));
}

TEST_F (DiagnosticsReportTest, FailedWritesAreRetriedOnlyWhenNewEventsArrive)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    const auto report = fileNamed ("ZorvConsoleStandalone_0_diag.txt");

    // The diagnostics folder cannot be made: a file stands in its place.
    folder.deleteRecursively();
    // A plain file where the folder should be makes the write fail.
    ASSERT_TRUE (folder.replaceWithText ("in the way"));

    engine->timerCallback();
    // A failed write keeps the timer running, and countAtLastReport still moves to 1, so the next
    // tick finds nothing new.
    EXPECT_TRUE (engine->isTimerRunning());
    EXPECT_EQ (engine->getDiagnosticsReportRecord().countAtLastReport, 1);

    ASSERT_TRUE (folder.deleteFile());
    engine->timerCallback();
    EXPECT_FALSE (report.existsAsFile()) << "nothing new since the failed write";

    engine->getDiagnosticsEvents().push (SESSION_SAVED, 1, 0, 0.0f);
    engine->timerCallback();
    // A new event makes the next tick write again, now that the folder can be made.
    EXPECT_TRUE (report.loadFileAsString().contains ("SESSION_SAVED a=1 b=0"));
}

TEST_F (DiagnosticsReportTest, DropoutsAreCountedFromTheDevicesXRunCount)
{
    std::atomic<int> xruns { 0 };
    juce::AudioDeviceManager deviceManager;
    deviceManager.addAudioDeviceType (std::make_unique<XRunDeviceType> (xruns));
    // No inputs, two outputs, and the default device, which is the one XRunDeviceType offers.
    deviceManager.initialise (0, 2, nullptr, true);
    ASSERT_NE (deviceManager.getCurrentAudioDevice(), nullptr);

    auto engine = std::make_unique<ConsoleProcessor>();

    // Without a device manager the tick only writes the report.
    xruns.store (3);
    // With no manager set, the count of 3 is never read: no event, and the last count stays 0.
    engine->timerCallback();
    EXPECT_TRUE (eventsWithCode (*engine, AUDIO_DROPOUT).empty());
    EXPECT_EQ (ConsoleProbe::lastXRunCount (*engine), 0);

    engine->setDeviceManager (&deviceManager);

    struct Step { int deviceCount; int expectedDropouts; int expectedLastCount; };
    // From a last count c, a larger count n logs n − c dropouts; a smaller one is a restart and
    // becomes the new last count without logging (7 then 5); −1 changes nothing; 40009 after 9 is
    // 40000, logged as 32767.
    const Step steps[] {
        { 0, 0, 0 },
        { 7, 7, 7 },
        { 7, 0, 7 },
        { 5, 0, 5 },          // the device restarted its count
        { 9, 4, 9 },
        { -1, 0, 9 },         // a device that cannot count leaves the last count alone
        { 9, 0, 9 },
        { 40009, 32767, 40009 },
    };

    size_t loggedSoFar = 0;

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.deviceCount);
        xruns.store (step.deviceCount);
        engine->timerCallback();

        const auto dropouts = eventsWithCode (*engine, AUDIO_DROPOUT);
        EXPECT_EQ (ConsoleProbe::lastXRunCount (*engine), step.expectedLastCount);

        if (step.expectedDropouts == 0)
        {
            // No new event; loggedSoFar keeps the total found so far.
            EXPECT_EQ (dropouts.size(), loggedSoFar);
        }
        else
        {
            ASSERT_EQ (dropouts.size(), loggedSoFar + 1);
            EXPECT_EQ (dropouts.back().a, step.expectedDropouts);
            EXPECT_EQ (dropouts.back().b, 0);
            // Carried forward, so the next step looks for exactly one more event.
            loggedSoFar = dropouts.size();

            // The same tick puts it into the rolling report.
            EXPECT_TRUE (fileNamed ("ZorvConsoleStandalone_0_diag.txt").loadFileAsString()
                             .contains ("AUDIO_DROPOUT a=" + juce::String (step.expectedDropouts) + " b=0\r\n"));
        }
    }

    // A device manager without an open device is passed over.
    deviceManager.closeAudioDevice();
    // With the device closed, even a jump to 50000 logs no dropout.
    xruns.store (50000);
    engine->timerCallback();
    EXPECT_EQ (eventsWithCode (*engine, AUDIO_DROPOUT).size(), loggedSoFar);

    // Cleared before deviceManager goes out of scope, so the engine keeps no pointer to it.
    engine->setDeviceManager (nullptr);
}

//==============================================================================
TEST_F (DiagnosticsReportTest, LogListsTheLastEventsOfTheRingOldestFirst)
{
    struct Case { int pushes; int firstListed; };

    // The ring holds 16384 events: 16385 pushes overwrite the first, so the list starts at a=2,
    // and after 20000 pushes it starts at 20000 − 16384 + 1 = 3617.
    for (const auto& c : { Case { 3, 1 }, Case { 16384, 1 }, Case { 16385, 2 }, Case { 20000, 3617 } })
    {
        SCOPED_TRACE (c.pushes);
        // A bare ring, not an engine's, so there is no APP_STARTED and event a=i is the i-th push;
        // it sits on the heap because it holds thousands of events.
        auto ring = std::make_unique<DiagnosticsEventRing>();

        for (int i = 1; i <= c.pushes; ++i)
            ring->push (PASS_ADDED, i, 0, 0.0f);

        const auto lines = linesOf (formatDiagnosticsReport (*ring, "Zorv Console Standalone", "1.0", 44100.0, 512));
        const auto logStart = lines.indexOf ("--- Event Log ---");
        ASSERT_GE (logStart, 1);
        // The total counts every push, including the ones overwritten.
        EXPECT_EQ (lines[logStart - 1], "Total events: " + juce::String (c.pushes));
        EXPECT_EQ (lines[lines.size() - 1], "--- End ---");

        // The lines after the log header, minus the End line.
        const auto listed = lines.size() - 2 - logStart;
        ASSERT_EQ (listed, c.pushes - c.firstListed + 1);

        for (int i = 0; i < listed; ++i)
        {
            // The counter does not move during the pushes, so every event reads 0.00s.
            ASSERT_EQ (lines[logStart + 1 + i], "[0.00s] PASS_ADDED a=" + juce::String (c.firstListed + i) + " b=0") << i;
        }
    }
}

TEST_F (DiagnosticsReportTest, EventLinesShowSecondsArgumentsAndValue)
{
    struct Case { juce::uint32 atMs; uint16_t code; int a, b; float value; const char* line; };
    // Seconds are rounded to two places (999 ms gives 1.00s); f has four places and is left out
    // for zero and for tiny values; code 3 prints as UNKNOWN; a and b wrap to 16 bits.
    const Case cases[] {
        { 0,        APP_STARTED,     0,     0,      0.0f,           "[0.00s] APP_STARTED a=0 b=0" },
        { 83456,    TRANSPORT_PLAY,  0,     0,      12.34567f,      "[83.46s] TRANSPORT_PLAY a=0 b=0 f=12.3457" },
        { 4,        3,               1,     2,      0.0f,           "[0.00s] UNKNOWN a=1 b=2" },
        { 5000,     STEREO_LINK,     70000, 40000,  0.0f,           "[5.00s] STEREO_LINK a=4464 b=-25536" },
        { 999,      TRANSPORT_STOP,  0,     0,      0.00000000001f, "[1.00s] TRANSPORT_STOP a=0 b=0" },
        { 1234,     TRANSPORT_STOP,  0,     0,      -0.5f,          "[1.23s] TRANSPORT_STOP a=0 b=0 f=-0.5000" },
        { 3600000,  PLUGIN_LOADED,   200,   3,      17.0f,          "[3600.00s] PLUGIN_LOADED a=200 b=3 f=17.0000" },
        { 10,       NAN_DETECTED,    -1,    0,      0.0f,           "[0.01s] NAN_DETECTED a=-1 b=0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // The ring's times are measured from the counter at its construction, so storing 0 first
        // and atMs afterwards puts the event exactly at atMs.
        counterMs.store (0);
        auto ring = std::make_unique<DiagnosticsEventRing>();
        counterMs.store (c.atMs);
        ring->push (c.code, c.a, c.b, c.value);

        const auto lines = linesOf (formatDiagnosticsReport (*ring, "Zorv Console Standalone", "1.0", 44100.0, 512));
        ASSERT_GE (lines.size(), 2);
        // The second-to-last line is the event and the last one is "--- End ---".
        EXPECT_EQ (lines[lines.size() - 2], c.line);
    }
}

TEST_F (DiagnosticsReportTest, SampleRateIsPrintedAsAStreamPrintsADouble)
{
    struct Case { double rate; int block; const char* rateLine; const char* blockLine; };
    // Printed the way a default stream prints a double, with six significant digits: 44100.123
    // becomes 44100.1 and 1411200 switches to 1.4112e+06.
    const Case cases[] {
        { 44100.0,   512,  "Sample Rate: 44100 Hz",      "Block Size: 512" },
        { 48000.0,   64,   "Sample Rate: 48000 Hz",      "Block Size: 64" },
        { 22050.5,   1,    "Sample Rate: 22050.5 Hz",    "Block Size: 1" },
        { 44100.123, 4096, "Sample Rate: 44100.1 Hz",    "Block Size: 4096" },
        { 1411200.0, 0,    "Sample Rate: 1.4112e+06 Hz", "Block Size: 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rateLine);
        auto ring = std::make_unique<DiagnosticsEventRing>();
        const auto lines = linesOf (formatDiagnosticsReport (*ring, "Zorv Console Standalone", "1.0", c.rate, c.block));

        EXPECT_EQ (lines[0], "=== Zorv Console Standalone Diagnostics ===");
        EXPECT_TRUE (lines.contains (c.rateLine));
        EXPECT_TRUE (lines.contains (c.blockLine));
        // The body uses LF alone; CR LF appears only in the files written to disk.
        EXPECT_FALSE (lines.joinIntoString ("\n").containsAnyOf ("\r"));
    }
}

TEST_F (DiagnosticsReportTest, HostLineOnlyUnderAKnownHost)
{
    auto ring = std::make_unique<DiagnosticsEventRing>();

    auto linesAfterBlockSize = [&ring]
    {
        // The line after Block Size is either Host or, with no host, Total events.
        const auto lines = linesOf (formatDiagnosticsReport (*ring, "Zorv Console Standalone", "1.0", 44100.0, 512));
        return lines[lines.indexOf ("Block Size: 512") + 1];
    };

    EXPECT_EQ (linesAfterBlockSize(), "Total events: 0");

    hostText.store ("Some DAW 12");
    applyEnvironment();
    // Once the host text is set, the Host line sits between Block Size and Total events.
    EXPECT_EQ (linesAfterBlockSize(), "Host: Some DAW 12");
}

TEST_F (DiagnosticsReportTest, DatesAndTimesInTwelveAndTwentyFourHourForm)
{
    struct Case { juce::int64 utcMs; int offsetSeconds; const char* twelveHour; const char* twentyFourHour; };
    // The offset is added to the UTC time before formatting: midnight prints as 12am in the
    // twelve-hour form and as 0 in the other, −19800 s is five and a half hours behind, and an
    // offset may move the date across a day or year.
    const Case cases[] {
        { runStartMs,    0,      "13 Dec 2026 12:05:09am", "13 Dec 2026 0:05:09" },
        { writtenMs,     0,      "13 Dec 2026 1:40:50pm",  "13 Dec 2026 13:40:50" },
        { 1782907200000, 0,      "1 Jul 2026 12:00:00pm",  "1 Jul 2026 12:00:00" },
        { 1709251199000, 3600,   "1 Mar 2024 12:59:59am",  "1 Mar 2024 0:59:59" },     // after a leap day
        { 1709251199000, 0,      "29 Feb 2024 11:59:59pm", "29 Feb 2024 23:59:59" },
        { 1798759800000, 3600,   "1 Jan 2027 12:30:00am",  "1 Jan 2027 0:30:00" },
        { 1798759800000, -19800, "31 Dec 2026 6:00:00pm",  "31 Dec 2026 18:00:00" },
        { 0,             0,      "1 Jan 1970 12:00:00am",  "1 Jan 1970 0:00:00" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.twentyFourHour);
        EXPECT_EQ (formatDiagnosticsDateTime (c.utcMs, c.offsetSeconds, true), c.twelveHour);
        EXPECT_EQ (formatDiagnosticsDateTime (c.utcMs, c.offsetSeconds, false), c.twentyFourHour);
    }
}

TEST_F (DiagnosticsReportTest, HeaderShowsTheUtcOffsetOfTheWritingTime)
{
    struct Case { int offsetSeconds; const char* zoneLine; const char* writtenLine; };
    // The zone prints the offset as ±hh:mm, with zero as UTCZ: 20700 s is +05:45, and 50400 s,
    // fourteen hours ahead, moves Written into the next day.
    const Case cases[] {
        { 0,      "Time zone:   UTCZ",      "Written:     13 Dec 2026 1:40:50pm" },
        { 3600,   "Time zone:   UTC+01:00", "Written:     13 Dec 2026 2:40:50pm" },
        { -19800, "Time zone:   UTC-05:30", "Written:     13 Dec 2026 8:10:50am" },
        { 20700,  "Time zone:   UTC+05:45", "Written:     13 Dec 2026 7:25:50pm" },
        { -43200, "Time zone:   UTC-12:00", "Written:     13 Dec 2026 1:40:50am" },
        { 50400,  "Time zone:   UTC+14:00", "Written:     14 Dec 2026 3:40:50am" },
    };

    // The header takes the offset at the wall clock's time; with no daylight start, it is the
    // standard offset alone.
    wallClockMs.store (writtenMs);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.zoneLine);
        standardOffsetSeconds.store (c.offsetSeconds);

        for (const auto crash : { false, true })
        {
            // The start text is printed as given; only the Reason line differs between a crash
            // header and a rolling one.
            const auto header = formatDiagnosticsReportHeader ("RUN START", crash);
            EXPECT_EQ (header, juce::String ("Run started: RUN START\n") + c.writtenLine + "\n" + c.zoneLine + "\n"
                                   + "Reason:      " + (crash ? "CRASH" : "rolling") + "\n\n");
        }
    }
}
