#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

/** A private JACK server on the dummy backend: a real, paced audio device on
    machines without a sound card. Its name is unique to the process and is
    made the default server of this process while it runs. */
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

        // The server is up once its shared memory exists.
        for (int i = 0; i < 100 && ! running; ++i)
        {
            juce::Thread::sleep (50);
            running = juce::File ("/dev/shm/jack_" + name + "_0_0").exists();
        }

        if (running)
            ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    }

    ~JackDummyServer()
    {
        ::unsetenv ("JACK_DEFAULT_SERVER");

        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    bool isRunning() const noexcept { return running; }

private:
    juce::String name;
    pid_t pid = -1;
    bool running = false;
};
