#pragma once

#include <juce_core/juce_core.h>

#include <jack/jack.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

/** A private JACK server on the dummy backend: a real, paced audio device on
    machines without a sound card. Its name is unique to the process and is
    made the default server of this process while it runs (the one before
    is the default again once it has stopped).

    The server counts as running once a client could connect to it: its
    shared memory appears well before it accepts clients, and on a busy
    machine a device opened in between finds no server. */
class JackDummyServer
{
public:
    explicit JackDummyServer (int sampleRate = 48000, int periodSize = 256)
        : JackDummyServer (juce::StringArray { "-d", "dummy", "-r", juce::String (sampleRate), "-p", juce::String (periodSize) })
    {
    }

    /** A server started with these arguments after its name (the backend
        and its options). */
    explicit JackDummyServer (const juce::StringArray& arguments)
        : name ("zorv-test-" + juce::String (::getpid()))
    {
        if (! juce::File (jackdPath).existsAsFile())
        {
            failure = "jackd (Debian's jackd2) is needed for this test";
            return;
        }

        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);

        // What jackd says goes to a file of its own, read when it does not
        // start: a pipe would have to be drained while the server runs.
        output = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name + ".log");
        const std::string outputPath = output.getFullPathName().toStdString();

        std::vector<std::string> words { "jackd", "-r", "-n", name.toStdString() };

        for (const auto& argument : arguments)
            words.push_back (argument.toStdString());

        std::vector<char*> argv;

        for (auto& word : words)
            argv.push_back (word.data());

        argv.push_back (nullptr);

        pid = ::fork();

        if (pid == 0)
        {
            const int log = ::open (outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int sink = log >= 0 ? log : ::open ("/dev/null", O_WRONLY);
            ::dup2 (sink, 1);
            ::dup2 (sink, 2);
            ::execv (jackdPath, argv.data());
            ::_exit (127);
        }

        if (pid < 0)
        {
            failure = "jackd could not be started: fork failed";
            return;
        }

        // Bounded: a server that does not accept a client within the time
        // (or exits) is not running, and the test that needs it fails.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) startTimeoutMs;
        int exitStatus = 0;

        while (! running && juce::Time::getMillisecondCounter() < deadline && ! hasExited (&exitStatus))
        {
            juce::Thread::sleep (50);
            running = acceptsClients();
        }

        if (running)
        {
            if (const auto* previous = std::getenv ("JACK_DEFAULT_SERVER"))
                previousDefault = previous;

            ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
            return;
        }

        const auto said = "jackd said:\n" + whatJackdSaid();

        if (pid < 0)
            failure = "jackd exited (" + describeExit (exitStatus) + ") before it accepted a client; " + said;
        else
            failure = "jackd accepted no client within " + juce::String (startTimeoutMs / 1000) + " s; " + said;
    }

    /** Stops the server: asks it to quit, and kills it when it has not within
        a few seconds, so that a server slow to stop on a busy machine can
        never hold the test up. What a killed server leaves in /dev/shm is
        removed. */
    ~JackDummyServer()
    {
        endWith (SIGTERM);
    }

    /** Ends the server with the signal (SIGTERM asks it to quit; SIGKILL
        kills it, as a crash would) and waits for it; what a killed server
        leaves in /dev/shm is removed. Once it has ended, nothing more. */
    void endWith (int signal)
    {
        if (running)
        {
            running = false;

            if (previousDefault.has_value())
                ::setenv ("JACK_DEFAULT_SERVER", previousDefault->c_str(), 1);
            else
                ::unsetenv ("JACK_DEFAULT_SERVER");
        }

        output.deleteFile();

        if (pid <= 0)
            return;

        ::kill (pid, signal);

        if (signal == SIGKILL || ! waitForExit (stopTimeoutMs))
        {
            ::kill (pid, SIGKILL);
            waitForExit (-1);

            for (const auto& left : juce::File ("/dev/shm").findChildFiles (juce::File::findFiles, false, "*" + name + "*"))
                left.deleteFile();
        }
    }

    bool isRunning() const noexcept { return running; }

    /** Sets the server's buffer size while it runs, as jack_bufsize or a
        JACK control panel does; false when the server refused. */
    bool setBufferSize (int samples) const
    {
        jack_status_t status {};
        const auto clientName = "zorv-bufsize-" + juce::String (::getpid());
        auto* client = jack_client_open (clientName.toRawUTF8(), (jack_options_t) (JackNoStartServer | JackServerName),
                                         &status, name.toRawUTF8());

        if (client == nullptr)
            return false;

        const bool set = jack_set_buffer_size (client, (jack_nframes_t) samples) == 0;
        jack_client_close (client);
        return set;
    }

    /** Why the server is not running, in jackd's own words where it said
        anything; empty while it runs. */
    const juce::String& whyNotRunning() const noexcept { return failure; }

    /** How long the server may take to accept its first client. */
    static constexpr int startTimeoutMs = 30000;

    /** How long the server may take to quit when asked. */
    static constexpr int stopTimeoutMs = 5000;

private:
    bool acceptsClients() const
    {
        jack_status_t status {};
        // A client's own socket is named after the client, not the server:
        // the name must be this process's alone.
        const auto probeName = "zorv-probe-" + juce::String (::getpid());
        auto* client = jack_client_open (probeName.toRawUTF8(), (jack_options_t) (JackNoStartServer | JackServerName),
                                         &status, name.toRawUTF8());

        if (client == nullptr)
            return false;

        jack_client_close (client);
        return true;
    }

    /** Waits for the server to end, without a bound when timeoutMs < 0. */
    bool waitForExit (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

        while (! hasExited())
        {
            if (timeoutMs >= 0 && juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::Thread::sleep (10);
        }

        return true;
    }

    bool hasExited (int* exitStatus = nullptr)
    {
        int status = 0;

        if (::waitpid (pid, &status, WNOHANG) != pid)
            return false;

        if (exitStatus != nullptr)
            *exitStatus = status;

        pid = -1;   // reaped: nothing left to stop
        return true;
    }

    static juce::String describeExit (int status)
    {
        if (WIFEXITED (status))
            return WEXITSTATUS (status) == 127 ? "it could not be run" : "status " + juce::String (WEXITSTATUS (status));

        if (WIFSIGNALED (status))
            return "signal " + juce::String (WTERMSIG (status));

        return "status " + juce::String (status);
    }

    /** The end of what jackd wrote, without its banner of copyright lines. */
    juce::String whatJackdSaid() const
    {
        juce::StringArray lines;
        lines.addLines (output.loadFileAsString());
        lines.removeEmptyStrings();

        for (int i = lines.size(); --i >= 0;)
            if (lines[i].startsWith ("jackdmp ") || lines[i].startsWith ("Copyright ")
                || lines[i].contains ("ABSOLUTELY NO WARRANTY") || lines[i].startsWith ("This is free software")
                || lines[i].startsWith ("under certain conditions"))
                lines.remove (i);

        constexpr int keptLines = 20;

        if (lines.size() > keptLines)
            lines.removeRange (0, lines.size() - keptLines);

        return lines.isEmpty() ? juce::String ("(nothing)") : lines.joinIntoString ("\n");
    }

    static constexpr const char* jackdPath = "/usr/bin/jackd";

    juce::String name;
    juce::File output;
    juce::String failure;
    pid_t pid = -1;
    bool running = false;
    std::optional<std::string> previousDefault;
};
