#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    int signalPipe[2] = { -1, -1 };
    std::function<void()> quitCallback;   // message thread

    void onSignal (int)
    {
        // Only what is safe inside a signal handler: one write, errno kept.
        const int savedErrno = errno;
        const char byte = 'q';
        [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);
        errno = savedErrno;
    }

    void takeSignals (int fd)
    {
        char bytes[64];

        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {
        }

        if (quitCallback)
            quitCallback();
    }
}

void QuitSignals::install (std::function<void()> onQuit)
{
    quitCallback = std::move (onQuit);

    if (signalPipe[0] >= 0)
        return;

    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }

    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], takeSignals);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGINT, &action, nullptr);
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGHUP, &action, nullptr);
}
