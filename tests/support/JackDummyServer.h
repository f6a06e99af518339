#pragma once

#include <juce_core/juce_core.h>

#include <jack/jack.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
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
        : name ("zorv-test-" + juce::String (::getpid()))
    {
        if (! juce::File ("/usr/bin/jackd").existsAsFile())
            return;

        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);

        const auto rate = juce::String (sampleRate);
        const auto period = juce::String (periodSize);

        pid = ::fork();

        if (pid == 0)
        {
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execl ("/usr/bin/jackd", "jackd", "-r", "-n", name.toRawUTF8(), "-d", "dummy",
                     "-r", rate.toRawUTF8(), "-p", period.toRawUTF8(), (char*) nullptr);
            ::_exit (127);
        }

        if (pid < 0)
            return;

        // Bounded: a server that does not accept a client within the time
        // (or exits) is not running, and the test that needs it fails.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) startTimeoutMs;

        while (! running && juce::Time::getMillisecondCounter() < deadline && ! hasExited())
        {
            juce::Thread::sleep (50);
            running = acceptsClients();
        }

        if (running)
        {
            if (const auto* previous = std::getenv ("JACK_DEFAULT_SERVER"))
                previousDefault = previous;

            ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
        }
    }

    /** Stops the server: asks it to quit, and kills it when it has not within
        a few seconds, so that a server slow to stop on a busy machine can
        never hold the test up. What a killed server leaves in /dev/shm is
        removed. */
    ~JackDummyServer()
    {
        if (running)
        {
            if (previousDefault.has_value())
                ::setenv ("JACK_DEFAULT_SERVER", previousDefault->c_str(), 1);
            else
                ::unsetenv ("JACK_DEFAULT_SERVER");
        }

        if (pid <= 0)
            return;

        ::kill (pid, SIGTERM);

        if (! waitForExit (stopTimeoutMs))
        {
            ::kill (pid, SIGKILL);
            waitForExit (-1);

            for (const auto& left : juce::File ("/dev/shm").findChildFiles (juce::File::findFiles, false, "*" + name + "*"))
                left.deleteFile();
        }
    }

    bool isRunning() const noexcept { return running; }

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

    bool hasExited()
    {
        int status = 0;

        if (::waitpid (pid, &status, WNOHANG) != pid)
            return false;

        pid = -1;   // reaped: nothing left to stop
        return true;
    }

    juce::String name;
    pid_t pid = -1;
    bool running = false;
    std::optional<std::string> previousDefault;
};
