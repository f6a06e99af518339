#include "PluginScanning.h"

#include "engine/XmlReading.h"
#include "platform/HelperProcess.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

bool isMakerPluginFile (const juce::String& path)
{
    const int separator = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    auto stem = path.substring (separator + 1);

    if (const int dot = stem.lastIndexOfChar ('.'); dot >= 0)
        stem = stem.substring (0, dot);

    if (stem.containsIgnoreCase ("zorv"))
        return true;

    static const char* const productNames[] { "Kelvane", "Rostik", "Humbrel", "Pendric", "Tavisk",
                                              "Orvell", "Grusk", "Wendral", "Lusrat" };

    for (auto* product : productNames)
        if (stem.equalsIgnoreCase (product))
            return true;

    return false;
}

bool isRefusedPluginName (const juce::String& name)
{
    return name.containsIgnoreCase ("Zorv Console") || name.containsIgnoreCase ("ZorvConsole")
        || name.containsIgnoreCase ("Wendral");
}

juce::String realPluginPath (const juce::File& file)
{
    std::error_code error;
    const auto real = std::filesystem::canonical (std::filesystem::path (file.getFullPathName().toStdString()), error);
    return error ? file.getFullPathName() : juce::String (real.string());
}

//==============================================================================
namespace
{
    std::mutex scannerMutex;
    juce::File scannerExecutable;   // under scannerMutex; none: the one beside the running executable

    /** More than any bundle holds; a bundle claiming more is cut there. */
    constexpr int maxTypesPerBundle = 256;

    void giveUp (std::vector<BundleScan>& results, size_t first, BundleScan::Outcome outcome, const juce::String& problem)
    {
        for (auto i = first; i < results.size(); ++i)
            results[i] = { outcome, {}, problem };
    }

    juce::String problemOf (const HelperProcess::Result& ended, int timeLimitMs)
    {
        switch (ended.ending)
        {
            case HelperProcess::Ending::timedOut:
                return "it did not answer within " + juce::String (juce::roundToInt (timeLimitMs / 1000.0)) + " seconds";
            case HelperProcess::Ending::signalled:
                return "scanning it crashed (signal " + juce::String (ended.signal) + ")";
            case HelperProcess::Ending::exited:
                return "scanning it ended the scanner (exit " + juce::String (ended.exitCode) + ")";
            case HelperProcess::Ending::stopped:
            case HelperProcess::Ending::notStarted:
                break;
        }

        return "the plugin scanner could not be started";
    }
}

void setPluginScannerExecutable (const juce::File& executable)
{
    const std::lock_guard<std::mutex> lock (scannerMutex);
    scannerExecutable = executable;
}

juce::File getPluginScannerExecutable()
{
    const std::lock_guard<std::mutex> lock (scannerMutex);

    if (scannerExecutable != juce::File())
        return scannerExecutable;

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("zorv_plugin_scan");
}

std::vector<BundleScan> scanBundlesInScanner (const juce::StringArray& bundles, int timeLimitPerBundleMs,
                                              const HelperProcess::Stop* stop)
{
    using Outcome = BundleScan::Outcome;
    std::vector<BundleScan> results ((size_t) bundles.size());
    const auto scanner = getPluginScannerExecutable();

    if (! scanner.existsAsFile())
    {
        giveUp (results, 0, Outcome::failed, "the plugin scanner (" + scanner.getFullPathName() + ") is missing");
        return results;
    }

    // Each run of the scanner takes the bundles from `first` on; one that
    // crashes or hangs it is left out and the next run starts after it.
    for (int first = 0; first < bundles.size();)
    {
        juce::StringArray command { scanner.getFullPathName() };

        for (int i = first; i < bundles.size(); ++i)
            command.add (bundles[i]);

        int current = -1;      // the bundle begun and not yet ended
        int done = first;      // every bundle before this one has ended
        juce::Array<juce::PluginDescription> found;

        const auto ended = HelperProcess::run (command, timeLimitPerBundleMs, [&] (const juce::String& line)
        {
            const auto word = line.upToFirstOccurrenceOf (" ", false, false);
            const auto rest = line.fromFirstOccurrenceOf (" ", false, false);
            const int index = first + rest.getIntValue();

            if (word == "begin" && index == done && current < 0)
            {
                current = index;
                found.clearQuick();
                return HelperProcess::LineEffect::restartTimeLimit;   // each bundle gets the whole limit
            }

            if (word == "type" && index == current && found.size() < maxTypesPerBundle)
            {
                juce::PluginDescription description;

                if (auto xml = XmlReading::parse (rest.fromFirstOccurrenceOf (" ", false, false)))
                {
                    if (description.loadFromXml (*xml) && description.pluginFormatName == "VST3")
                    {
                        description.fileOrIdentifier = bundles[current];
                        found.add (description);
                    }
                }
            }
            else if (word == "end" && index == current)
            {
                results[(size_t) current] = { Outcome::listed, found, {} };
                done = current + 1;
                current = -1;
            }

            return HelperProcess::LineEffect::none;
        }, stop);

        if (ended.ending == HelperProcess::Ending::stopped)
        {
            giveUp (results, (size_t) done, Outcome::stopped, {});
            break;
        }

        if (done == bundles.size())
            break;   // every bundle answered, however the scanner ended after that

        if (current >= 0)
        {
            const bool hung = ended.ending == HelperProcess::Ending::timedOut;
            results[(size_t) current] = { hung ? Outcome::timedOut : Outcome::crashed, {}, problemOf (ended, timeLimitPerBundleMs) };
            first = current + 1;
        }
        else if (done > first && ended.ending != HelperProcess::Ending::notStarted)
        {
            first = done;   // it ended between two bundles: on with the next
        }
        else
        {
            // It began none of them: the scanner itself does not work.
            giveUp (results, (size_t) done, Outcome::failed, problemOf (ended, timeLimitPerBundleMs));
            break;
        }
    }

    return results;
}

int pluginScannerMain (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fputs ("usage: zorv_plugin_scan <bundle>...\n", stderr);
        return 2;
    }

    // Ends with the console that started it, however the console ends.
    const auto parent = ::getppid();
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (::getppid() != parent)
        return 2;

    // The answers go out on a descriptor of their own: whatever a bundle
    // writes to standard output goes nowhere and cannot mix with them.
    const int answers = ::fcntl (1, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);

    if (answers < 0 || nowhere < 0 || ::dup2 (nowhere, 1) < 0)
        return 2;

    ::close (nowhere);
    auto* out = ::fdopen (answers, "w");

    if (out == nullptr)
        return 2;

    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat vst3;

    for (int i = 1; i < argc; ++i)
    {
        std::fprintf (out, "begin %d\n", i - 1);
        std::fflush (out);

        juce::OwnedArray<juce::PluginDescription> types;
        vst3.findAllTypesForFile (types, juce::String::fromUTF8 (argv[i]));

        for (auto* type : types)
            if (auto xml = type->createXml())
                std::fprintf (out, "type %d %s\n", i - 1,
                              xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).toRawUTF8());

        std::fprintf (out, "end %d\n", i - 1);
        std::fflush (out);
    }

    // Unloading the bundles could crash or hang in their own clean-up
    // after every answer is out: this process ends without it.
    std::_Exit (0);
}
