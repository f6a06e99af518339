#include "PluginScanning.h"

#include <filesystem>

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
