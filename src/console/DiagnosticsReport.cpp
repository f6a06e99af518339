#include "DiagnosticsReport.h"

#include "ConsoleProcessor.h"
#include "files/OutsideFile.h"
#include "platform/CrashContext.h"
#include "platform/HelperProcess.h"
#include "platform/Platform.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    constexpr const char* reportProductName = "Zorv Console Standalone";
    constexpr const char* reportVersion = "1.0";

    /** Far more than a report of the whole ring takes: a file in a report's
        place that is larger is no report of ours, and is not copied. */
    constexpr juce::int64 largestReportBytes = (juce::int64) 16 << 20;

    //==============================================================================
    // The real environment.

    juce::int64 realCurrentTimeMs()
    {
        using namespace std::chrono;
        return (juce::int64) duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
    }

    int realUtcOffsetSeconds (juce::int64 timeMs)
    {
       #if JUCE_WINDOWS
        return juce::Time (timeMs).getUTCOffsetSeconds();
       #else
        const auto seconds = (std::time_t) (timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000);
        std::tm local {};

        if (localtime_r (&seconds, &local) == nullptr)
            return 0;

        return (int) local.tm_gmtoff;
       #endif
    }

    juce::String realProcessorName()         { return Platform::getProcessorName(); }
    juce::String realOperatingSystemName()   { return juce::SystemStats::getOperatingSystemName(); }
    juce::int64 realExecutableTimeMs()       { return Platform::getExecutableFileTime().toMilliseconds(); }

    juce::String realHostDescription()
    {
        const juce::PluginHostType host;

        if (host.type == juce::PluginHostType::UnknownHost)
            return {};

        return host.getHostDescription();
    }

    constexpr DiagnosticsReportEnvironment realEnvironment { &realCurrentTimeMs, &realUtcOffsetSeconds,
                                                             &realProcessorName, &realOperatingSystemName,
                                                             &realExecutableTimeMs, &realHostDescription };

    // Constant-initialised, so the crash handler can read it at any time.
    DiagnosticsReportEnvironment activeEnvironment = realEnvironment;

    //==============================================================================
    // Facts about the machine and the program: gathered once on the message
    // thread, read as they are by the crash handler.

    struct ReportFacts
    {
        juce::String build, operatingSystem, processor, host;
    };

    ReportFacts facts;
    const ReportFacts noFacts;
    std::atomic<bool> factsReady { false };

    juce::CriticalSection& factsLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

    // The local offset the crash handler uses: asking the time zone is not
    // safe inside a signal handler, so every rolling write refreshes it.
    std::atomic<int> cachedUtcOffsetSeconds { 0 };

    void refreshCachedUtcOffset()
    {
        const auto& env = activeEnvironment;
        cachedUtcOffsetSeconds.store (env.utcOffsetSeconds (env.currentTimeMs()), std::memory_order_relaxed);
    }

    void gatherFacts()
    {
        const auto& env = activeEnvironment;
        const auto builtMs = env.executableTimeMs();
        const auto builtOffset = env.utcOffsetSeconds (builtMs);

        facts.build = formatDiagnosticsDateTime (builtMs, builtOffset, false) + " (UTC" + formatUtcOffset (builtOffset) + ")";
        facts.operatingSystem = env.operatingSystemName();
        facts.processor = env.processorName().trim();
        facts.host = env.hostDescription();
        factsReady.store (true, std::memory_order_release);
    }

    const ReportFacts& preparedFacts()
    {
        const juce::ScopedLock sl (factsLock());

        if (! factsReady.load (std::memory_order_acquire))
            gatherFacts();

        return facts;
    }

    //==============================================================================
    // Crash file names, made ready per file number before any crash.

    constexpr size_t maxPathBytes = 4096;

    struct CrashFiles
    {
        std::atomic<bool> ready { false };
        char report[maxPathBytes] {};
        char previous[maxPathBytes] {};
    };

    CrashFiles crashFiles[64];

    int fileNumber (int instanceIndex) noexcept
    {
        return instanceIndex < 0 ? 0 : instanceIndex;
    }

    bool copyPath (char (&target)[maxPathBytes], const juce::File& file)
    {
        const auto path = file.getFullPathName();
        const auto bytes = path.getNumBytesAsUTF8();

        if (bytes + 1 > maxPathBytes)
            return false;

        std::memcpy (target, path.toRawUTF8(), bytes + 1);
        return true;
    }

    void prepareCrashFiles (int instanceIndex, const juce::File& folder)
    {
        // An engine without a table entry gets no crash report, and must not
        // disturb the names of the engine that really owns number 0.
        if (instanceIndex < 0 || instanceIndex >= (int) std::size (crashFiles))
            return;

        auto& files = crashFiles[instanceIndex];
        const auto base = diagnosticsFileBase (instanceIndex);

        files.ready.store (false, std::memory_order_release);

        if (copyPath (files.report, folder.getChildFile (base + "_CRASH.txt"))
             && copyPath (files.previous, folder.getChildFile (base + "_CRASH_prev.txt")))
            files.ready.store (true, std::memory_order_release);
    }

    //==============================================================================
    // Report text. Everything below writes into a sink and neither allocates
    // nor locks, so the crash report can share it with the rolling report.

    class ReportSink
    {
    public:
        virtual ~ReportSink() = default;
        virtual void append (const char* text, size_t length) noexcept = 0;

        void text (const char* t) noexcept
        {
            append (t, std::strlen (t));
        }

        void integer (long long value) noexcept
        {
            char buffer[24];
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value);
            append (buffer, (size_t) (result.ptr - buffer));
        }

        void unsignedInteger (unsigned long long value) noexcept
        {
            char buffer[24];
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value);
            append (buffer, (size_t) (result.ptr - buffer));
        }

        void twoDigits (int value) noexcept
        {
            const char digits[2] = { (char) ('0' + (value / 10) % 10), (char) ('0' + value % 10) };
            append (digits, 2);
        }

        /** Fixed notation with exactly that many decimals ("%.4f"). */
        void fixed (double value, int decimals) noexcept
        {
            char buffer[400];
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed, decimals);

            if (result.ec == std::errc())
                append (buffer, (size_t) (result.ptr - buffer));
        }

        /** What a standard stream prints for a double: six significant
            digits, no forced decimals ("%g"). */
        void general (double value) noexcept
        {
            char buffer[64];
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::general, 6);

            if (result.ec == std::errc())
                append (buffer, (size_t) (result.ptr - buffer));
        }
    };

    class StringSink final : public ReportSink
    {
    public:
        void append (const char* text, size_t length) noexcept override
        {
            stream.write (text, length);
        }

        juce::String toString() const
        {
            return stream.toUTF8();
        }

    private:
        juce::MemoryOutputStream stream;
    };

    /** The text with every "\n" written as "\r\n", in one pass: a full
        ring's report has sixteen thousand lines, which juce::String::replace
        would copy once per line. */
    juce::String withWindowsLineEnds (const juce::String& text)
    {
        juce::MemoryOutputStream out;
        const auto* start = text.toRawUTF8();

        for (const auto* c = start;; ++c)
        {
            if (*c == '\n' || *c == 0)
            {
                out.write (start, (size_t) (c - start));

                if (*c == 0)
                    break;

                out.write ("\r\n", 2);
                start = c + 1;
            }
        }

        return out.toUTF8();
    }

    long long floorDivide (long long value, long long divisor) noexcept
    {
        const auto quotient = value / divisor;
        return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? quotient - 1 : quotient;
    }

    void appendDateTime (ReportSink& out, juce::int64 timeMs, int utcOffsetSeconds, bool twelveHour) noexcept
    {
        static constexpr const char* monthNames[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

        const auto localSeconds = floorDivide (timeMs, 1000) + utcOffsetSeconds;
        const auto days = floorDivide (localSeconds, 86400);
        const auto secondOfDay = (int) (localSeconds - days * 86400);

        // Civil date from days since 1970-01-01 (proleptic Gregorian).
        const auto shifted = days + 719468;
        const auto era = floorDivide (shifted, 146097);
        const auto dayOfEra = shifted - era * 146097;
        const auto yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const auto dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const auto monthIndex = (5 * dayOfYear + 2) / 153;
        const auto day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        const auto month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        const auto year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

        const auto hour = secondOfDay / 3600;
        const auto minute = (secondOfDay / 60) % 60;
        const auto second = secondOfDay % 60;

        out.integer (day);
        out.text (" ");
        out.text (monthNames[month - 1]);
        out.text (" ");
        out.integer (year);
        out.text (" ");
        out.integer (twelveHour ? (hour % 12 == 0 ? 12 : hour % 12) : hour);
        out.text (":");
        out.twoDigits (minute);
        out.text (":");
        out.twoDigits (second);

        if (twelveHour)
            out.text (hour < 12 ? "am" : "pm");
    }

    void appendUtcOffset (ReportSink& out, int utcOffsetSeconds) noexcept
    {
        if (utcOffsetSeconds == 0)
        {
            out.text ("Z");
            return;
        }

        const auto magnitude = utcOffsetSeconds < 0 ? -(long long) utcOffsetSeconds : (long long) utcOffsetSeconds;
        out.text (utcOffsetSeconds < 0 ? "-" : "+");
        out.twoDigits ((int) (magnitude / 3600));
        out.text (":");
        out.twoDigits ((int) ((magnitude / 60) % 60));
    }

    /** crashLines: what is known of the crash (CrashContext), lines that
        end in LF, written after the reason; null when nothing is. */
    void appendHeader (ReportSink& out, const char* runStartText, juce::int64 writtenMs, int utcOffsetSeconds,
                       bool crash, const char* crashLines = nullptr) noexcept
    {
        out.text ("Run started: ");
        out.text (runStartText);
        out.text ("\nWritten:     ");
        appendDateTime (out, writtenMs, utcOffsetSeconds, true);
        out.text ("\nTime zone:   UTC");
        appendUtcOffset (out, utcOffsetSeconds);
        out.text ("\nReason:      ");
        out.text (crash ? "CRASH" : "rolling");
        out.text ("\n");

        if (crashLines != nullptr)
            out.text (crashLines);

        out.text ("\n");
    }

    void appendBody (ReportSink& out, const DiagnosticsEventRing& ring, const char* productName, const char* version,
                     double sampleRate, int blockSize, const ReportFacts& machine) noexcept
    {
        out.text ("=== ");
        out.text (productName);
        out.text (" Diagnostics ===\nVersion: ");
        out.text (version);
        out.text ("\nBuild: ");
        out.text (machine.build.toRawUTF8());
        out.text ("\nOS: ");
        out.text (machine.operatingSystem.toRawUTF8());
        out.text ("\nCPU: ");
        out.text (machine.processor.toRawUTF8());
        out.text ("\nSample Rate: ");
        out.general (sampleRate);
        out.text (" Hz\nBlock Size: ");
        out.integer (blockSize);
        out.text ("\n");

        if (machine.host.isNotEmpty())
        {
            out.text ("Host: ");
            out.text (machine.host.toRawUTF8());
            out.text ("\n");
        }

        // Pushes in flight may leave totalCount behind writeIndex; the
        // newest slots are then listed as they are.
        const auto total = ring.totalCount.load (std::memory_order_acquire);
        const auto written = ring.writeIndex.load (std::memory_order_acquire);
        const auto count = std::min (total, DiagnosticsEventRing::capacity);
        const auto first = written - count;

        out.text ("Total events: ");
        out.unsignedInteger (total);
        out.text ("\n--- Event Log ---\n");

        for (uint32_t i = 0; i < count; ++i)
        {
            const auto event = ring.events[(first + i) & DiagnosticsEventRing::indexMask];

            if (event.code == 0)
                continue;

            out.text ("[");
            out.fixed ((double) event.timeMs / 1000.0, 2);
            out.text ("s] ");
            out.text (diagnosticsEventName (event.code));
            out.text (" a=");
            out.integer (event.a);
            out.text (" b=");
            out.integer (event.b);

            if (std::abs ((double) event.value) > 1e-9)
            {
                out.text (" f=");
                out.fixed ((double) event.value, 4);
            }

            out.text ("\n");
        }

        out.text ("--- End ---\n");
    }

    //==============================================================================
    // The rolling report: message thread.

    /** Replaces the engine's rolling report file with the header and the text. */
    void replaceRollingReport (ConsoleProcessor& engine, const juce::String& text)
    {
        const auto header = formatDiagnosticsReportHeader (engine.getDiagnosticsReportRecord().runStartText, false);
        const auto file = getDiagnosticsFolder().getChildFile (diagnosticsFileBase (engine.getInstanceIndex()) + "_diag.txt");
        file.replaceWithText (withWindowsLineEnds (header + text), false, false, nullptr);
    }

    void writeRollingReport (ConsoleProcessor& engine)
    {
        refreshCachedUtcOffset();

        const auto total = (int) engine.getDiagnosticsEvents().totalCount.load();

        if (total == engine.getDiagnosticsReportRecord().countAtLastReport)
            return;

        engine.getDiagnosticsReportRecord().countAtLastReport = total;
        const auto text = formatDiagnosticsReport (engine.getDiagnosticsEvents(), reportProductName, reportVersion,
                                                   engine.getPreparedSampleRate(), engine.getPreparedBlockSize());

        if (text == engine.getDiagnosticsReportRecord().lastReportText)
            return;

        engine.getDiagnosticsReportRecord().lastReportText = text;
        replaceRollingReport (engine, text);
    }

    //==============================================================================
    // The crash report: may run inside a signal handler, on any thread.

   #if ! JUCE_WINDOWS
    char crashWriteBuffer[16384];
    char crashCopyBuffer[16384];

    // What the handler learnt of the crash it reports (the signal, the
    // thread, the plug-in the thread ran); empty when it knows nothing.
    char crashDescription[1024];

    bool writeAll (int fd, const char* data, size_t length) noexcept
    {
        while (length > 0)
        {
            const auto done = ::write (fd, data, length);

            if (done < 0)
            {
                if (errno == EINTR)
                    continue;

                return false;
            }

            data += done;
            length -= (size_t) done;
        }

        return true;
    }

    /** Writes to an open file through a fixed buffer, every LF as CR LF. */
    class FileDescriptorSink final : public ReportSink
    {
    public:
        explicit FileDescriptorSink (int fileDescriptor) noexcept : fd (fileDescriptor) {}

        void append (const char* text, size_t length) noexcept override
        {
            for (size_t i = 0; i < length; ++i)
            {
                if (used + 2 > sizeof (crashWriteBuffer))
                    flush();

                if (text[i] == '\n')
                    crashWriteBuffer[used++] = '\r';

                crashWriteBuffer[used++] = text[i];
            }
        }

        void flush() noexcept
        {
            writeAll (fd, crashWriteBuffer, used);
            used = 0;
        }

    private:
        int fd;
        size_t used = 0;
    };

    /** Copies up to maxBytes of a regular file; a special file is not read
        (nor waited on: it is opened without waiting for a writer). */
    void copyFileContent (const char* sourcePath, const char* targetPath, juce::int64 maxBytes) noexcept
    {
        const auto source = ::open (sourcePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

        if (source < 0)
            return;

        struct stat opened;

        if (::fstat (source, &opened) != 0 || ! S_ISREG (opened.st_mode))
        {
            ::close (source);
            return;
        }

        const auto target = ::open (targetPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        if (target >= 0)
        {
            for (juce::int64 copied = 0; copied < maxBytes;)
            {
                const auto wanted = (size_t) juce::jmin ((juce::int64) sizeof (crashCopyBuffer), maxBytes - copied);
                const auto got = ::read (source, crashCopyBuffer, wanted);

                if (got < 0 && errno == EINTR)
                    continue;

                if (got <= 0 || ! writeAll (target, crashCopyBuffer, (size_t) got))
                    break;

                copied += got;
            }

            ::close (target);
        }

        ::close (source);
    }

    void writeCrashReport (ConsoleProcessor& engine) noexcept
    {
        engine.getDiagnosticsReportRecord().countAtLastReport = (int) engine.getDiagnosticsEvents().totalCount.load();

        // Without a table entry there is no crash report.
        const auto number = engine.getInstanceIndex();

        if (number < 0 || number >= (int) std::size (crashFiles) || ! crashFiles[number].ready.load (std::memory_order_acquire))
            return;

        const auto& files = crashFiles[number];

        struct stat existing;

        if (::lstat (files.report, &existing) == 0 && ! S_ISDIR (existing.st_mode))
        {
            ::unlink (files.previous);

            // Anything but a report of ours (a FIFO, a link to a device, a
            // file of no report's size) makes way for the new report.
            if (S_ISREG (existing.st_mode) && existing.st_size <= largestReportBytes)
                copyFileContent (files.report, files.previous, existing.st_size);
            else
                ::unlink (files.report);
        }

        // Never waits for a reader of a FIFO made in its place meanwhile.
        const auto fd = ::open (files.report, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);

        if (fd < 0)
            return;

        FileDescriptorSink out (fd);
        appendHeader (out, engine.getDiagnosticsReportRecord().runStartText.toRawUTF8(), activeEnvironment.currentTimeMs(),
                      cachedUtcOffsetSeconds.load (std::memory_order_relaxed), true,
                      crashDescription[0] != 0 ? crashDescription : nullptr);
        appendBody (out, engine.getDiagnosticsEvents(), reportProductName, reportVersion, engine.getPreparedSampleRate(), engine.getPreparedBlockSize(),
                    factsReady.load (std::memory_order_acquire) ? facts : noFacts);
        out.flush();
        ::close (fd);
    }

    void waitBriefly() noexcept
    {
        const timespec pause { 0, 50 * 1000 * 1000 };
        ::nanosleep (&pause, nullptr);
    }

    /** The framework's handler passes the signal that ended the thread. */
    void learnOfCrash (void* signal) noexcept
    {
        const auto signalNumber = (int) (juce::pointer_sized_int) signal;

        if (signalNumber > 0)
            CrashContext::describeCrash (signalNumber, crashDescription, sizeof (crashDescription));
        else
            crashDescription[0] = 0;
    }
   #else
    // On Windows an unhandled exception reaches the handler outside any signal
    // context, so the framework's file calls are usable; the names were still
    // made ready at construction.
    void writeCrashReport (ConsoleProcessor& engine) noexcept
    {
        engine.getDiagnosticsReportRecord().countAtLastReport = (int) engine.diagnosticsEvents.totalCount.load();

        // Without a table entry there is no crash report.
        const auto number = engine.instanceIndex;

        if (number < 0 || number >= (int) std::size (crashFiles) || ! crashFiles[number].ready.load (std::memory_order_acquire))
            return;

        const juce::File report (juce::String::fromUTF8 (crashFiles[number].report));
        const juce::File previous (juce::String::fromUTF8 (crashFiles[number].previous));

        if (report.existsAsFile())
        {
            previous.deleteFile();
            report.copyFileTo (previous);
        }

        StringSink out;
        appendHeader (out, engine.getDiagnosticsReportRecord().runStartText.toRawUTF8(), activeEnvironment.currentTimeMs(),
                      cachedUtcOffsetSeconds.load (std::memory_order_relaxed), true);
        appendBody (out, engine.diagnosticsEvents, reportProductName, reportVersion, engine.getPreparedSampleRate(), engine.getPreparedBlockSize(),
                    factsReady.load (std::memory_order_acquire) ? facts : noFacts);
        report.replaceWithText (withWindowsLineEnds (out.toString()), false, false, nullptr);
    }

    void waitBriefly() noexcept
    {
        juce::Thread::sleep (50);
    }

    void learnOfCrash (void*) noexcept {}
   #endif
}

//==============================================================================
const DiagnosticsReportEnvironment& getDiagnosticsReportEnvironment()
{
    return activeEnvironment;
}

void setDiagnosticsReportEnvironment (const DiagnosticsReportEnvironment& environment)
{
    auto resolved = realEnvironment;

    if (environment.currentTimeMs != nullptr)       resolved.currentTimeMs = environment.currentTimeMs;
    if (environment.utcOffsetSeconds != nullptr)    resolved.utcOffsetSeconds = environment.utcOffsetSeconds;
    if (environment.processorName != nullptr)       resolved.processorName = environment.processorName;
    if (environment.operatingSystemName != nullptr) resolved.operatingSystemName = environment.operatingSystemName;
    if (environment.executableTimeMs != nullptr)    resolved.executableTimeMs = environment.executableTimeMs;
    if (environment.hostDescription != nullptr)     resolved.hostDescription = environment.hostDescription;

    activeEnvironment = resolved;

    const juce::ScopedLock sl (factsLock());
    gatherFacts();
    refreshCachedUtcOffset();
}

juce::File getDiagnosticsFolder()
{
    auto folder = Platform::getKnownFolder (Platform::KnownFolder::documents)
                      .getChildFile ("Zorv")
                      .getChildFile ("Diagnostics")
                      .getChildFile ("StandaloneConsole");
    folder.createDirectory();
    return folder;
}

juce::String diagnosticsFileBase (int instanceIndex)
{
    return "ZorvConsoleStandalone_" + juce::String (fileNumber (instanceIndex));
}

void rotateRollingReport (int instanceIndex)
{
    const auto folder = getDiagnosticsFolder();
    const auto base = diagnosticsFileBase (instanceIndex);
    const auto current = folder.getChildFile (base + "_diag.txt");

    if (current.existsAsFile())
    {
        const auto previous = folder.getChildFile (base + "_diag_prev.txt");
        previous.deleteFile();

        // Read as any file from outside: a FIFO in the report's place would
        // stall the start, a link to an endless device fill the disk.
        juce::MemoryBlock report;

        if (OutsideFile::readAll (current, largestReportBytes, report, "a report").isEmpty())
            previous.replaceWithData (report.getData(), report.getSize());
    }

    // Everything the crash handler needs, ready before a crash can happen.
    preparedFacts();
    refreshCachedUtcOffset();
    prepareCrashFiles (instanceIndex, folder);
}

juce::String diagnosticsRunStartText()
{
    const auto& env = activeEnvironment;
    const auto now = env.currentTimeMs();
    return formatDiagnosticsDateTime (now, env.utcOffsetSeconds (now), true);
}

juce::String formatDiagnosticsDateTime (juce::int64 timeMs, int utcOffsetSeconds, bool twelveHour)
{
    StringSink out;
    appendDateTime (out, timeMs, utcOffsetSeconds, twelveHour);
    return out.toString();
}

juce::String formatUtcOffset (int utcOffsetSeconds)
{
    StringSink out;
    appendUtcOffset (out, utcOffsetSeconds);
    return out.toString();
}

juce::String formatDiagnosticsReportHeader (const juce::String& runStartText, bool crash)
{
    const auto& env = activeEnvironment;
    const auto now = env.currentTimeMs();

    StringSink out;
    appendHeader (out, runStartText.toRawUTF8(), now, env.utcOffsetSeconds (now), crash);
    return out.toString();
}

juce::String formatDiagnosticsReport (const DiagnosticsEventRing& ring, const juce::String& productName,
                                      const juce::String& version, double sampleRate, int blockSize)
{
    StringSink out;
    appendBody (out, ring, productName.toRawUTF8(), version.toRawUTF8(), sampleRate, blockSize, preparedFacts());
    return out.toString();
}

void writeDiagnosticsReport (ConsoleProcessor& engine, bool crash)
{
    if (crash)
        writeCrashReport (engine);
    else
        writeRollingReport (engine);
}

void writeQuitReports()
{
    for (auto& entry : processorInstanceTable)
    {
        if (auto* engine = entry.load())
        {
            engine->getDiagnosticsEvents().push (CLEAN_EXIT, 0, 0, 0.0f);
            replaceRollingReport (*engine, formatDiagnosticsReport (engine->getDiagnosticsEvents(), reportProductName, reportVersion,
                                                                    engine->getPreparedSampleRate(), engine->getPreparedBlockSize()));
        }
    }
}

void crashHandler (void* signal)
{
    // Two threads crashing at once: the second waits for the first to finish
    // its reports rather than letting the process be killed half-way. A fault
    // inside the handler itself, on the thread already writing, ends the
    // process at once: there is nobody to wait for.
    static std::atomic<bool> writing { false };
    static thread_local bool writingOnThisThread = false;

    if (writingOnThisThread)
        return;

    if (writing.exchange (true))
    {
        for (int i = 0; i < 200 && writing.load(); ++i)
            waitBriefly();

        return;
    }

    writingOnThisThread = true;
    learnOfCrash (signal);

    // The helper processes (a plug-in scan, a file check) and whatever they
    // started end with the console.
    HelperProcess::endAllNow();

    for (auto& entry : processorInstanceTable)
        if (auto* engine = entry.load())
            writeDiagnosticsReport (*engine, true);

    writingOnThisThread = false;
    writing.store (false);
}
