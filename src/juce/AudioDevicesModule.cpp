// JUCE's audio device module, compiled here instead of from its own source
// file so that its JACK clients open under this process's names
// (JackClientNames.h): the device client's name is JUCE's setting, and the
// scanning client's fixed name is replaced where JUCE opens a client, in
// the libjack function it looks up.

#include "JackClientNames.h"

#include <jack/jack.h>

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace
{
    std::string& deviceName()
    {
        static std::string name { "JUCEJack" };
        return name;
    }

    std::string& scanName()
    {
        static std::string name { "JuceJackDummy" };
        return name;
    }

    using OpenClient = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    OpenClient libjackOpenClient = nullptr;

    jack_client_t* openClient (const char* name, jack_options_t options, jack_status_t* status, ...)
    {
        if (std::strcmp (name, "JuceJackDummy") == 0)
            name = scanName().c_str();

        if ((options & JackServerName) == 0)
            return libjackOpenClient (name, options, status);

        va_list arguments;
        va_start (arguments, status);
        const auto* server = va_arg (arguments, const char*);
        va_end (arguments);
        return libjackOpenClient (name, options, status, server);
    }

    /** dlsym for JUCE's JACK code: jack_client_open is answered with
        openClient, which calls libjack's. */
    void* lookUpJackFunction (void* library, const char* symbol)
    {
        auto* found = ::dlsym (library, symbol);

        if (found == nullptr || std::strcmp (symbol, "jack_client_open") != 0)
            return found;

        libjackOpenClient = reinterpret_cast<OpenClient> (found);
        return reinterpret_cast<void*> (&openClient);
    }
}

void JackClientNames::makeUniqueToThisProcess()
{
    const auto pid = std::to_string ((long) ::getpid());
    deviceName() = "zorv-" + pid;
    scanName() = "zorv-" + pid + "-scan";
}

const char* JackClientNames::device()
{
    return deviceName().c_str();
}

const char* JackClientNames::scan()
{
    return scanName().c_str();
}

#define JUCE_JACK_CLIENT_NAME JackClientNames::device()
#define dlsym(library, symbol) lookUpJackFunction (library, symbol)

#include <juce_audio_devices/juce_audio_devices.cpp>
