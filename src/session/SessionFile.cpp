#include "SessionFile.h"
#include "files/ChannelFileSlot.h"

juce::File findMovedAudioFile (const juce::File& sessionFolder, const juce::String& storedPath)
{
    // Only an absolute path names a place; anything else (a path written on
    // another system, a relative one) is found by its name alone.
    if (juce::File::isAbsolutePath (storedPath))
        if (const juce::File stored (storedPath); stored.existsAsFile())
            return stored;

    const auto name = ChannelFileSlot::fileNameOfPath (storedPath);

    if (name.isEmpty() || name == "." || name == ".." || sessionFolder == juce::File())
        return {};

    for (const auto* sub : { "", "Audio Files", "Recordings", "Audio", "Samples" })
    {
        const auto folder = *sub == 0 ? sessionFolder : sessionFolder.getChildFile (sub);

        if (const auto candidate = folder.getChildFile (name); candidate.existsAsFile())
            return candidate;
    }

    return {};
}
