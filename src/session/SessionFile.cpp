#include "SessionFile.h"
#include "files/ChannelFileSlot.h"
#include "files/PathBytes.h"

#include <climits>
#include <map>
#include <set>
#include <string>

std::atomic<juce::int64> largestSessionBytes { (juce::int64) 512 * 1024 * 1024 };

//==============================================================================
namespace
{
    bool isPlainByte (unsigned char byte) noexcept { return byte > 0x20 && byte < 0x7f && byte != '%'; }

    juce::String percentEncoded (const std::string& bytes)
    {
        juce::String text;

        for (const auto c : bytes)
        {
            const auto byte = (unsigned char) c;

            if (isPlainByte (byte))
                text += juce::String::charToString ((juce::juce_wchar) byte);
            else
                text += "%" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase();
        }

        return text;
    }

    /** The byte a hexadecimal digit stands for, or -1. */
    int hexDigit (char c) noexcept
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    /** The bytes of a percent-encoded text; false when it is not one (an
        escape without two hex digits, a character outside ASCII, a zero). */
    bool percentDecoded (const juce::String& text, std::string& bytes)
    {
        const std::string in = text.toRawUTF8();
        bytes.clear();

        for (size_t i = 0; i < in.size(); ++i)
        {
            const auto c = (unsigned char) in[i];

            if (c != '%')
            {
                if (c >= 0x80)
                    return false;

                bytes.push_back ((char) c);
                continue;
            }

            const int high = i + 2 < in.size() ? hexDigit (in[i + 1]) : -1;
            const int low = i + 2 < in.size() ? hexDigit (in[i + 2]) : -1;

            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return false;

            bytes.push_back ((char) (high * 16 + low));
            i += 2;
        }

        return ! bytes.empty();
    }
}

void writePathAttribute (juce::XmlElement& element, const juce::String& name, const juce::String& path)
{
    const auto bytes = PathBytes::of (path);

    if (PathBytes::isUtf8 (bytes))
    {
        element.setAttribute (name, path);
        return;
    }

    element.setAttribute (name, PathBytes::readable (path));
    element.setAttribute (name + "Bytes", percentEncoded (bytes));
}

juce::String readPathAttribute (const juce::XmlElement& element, const juce::String& name)
{
    std::string bytes;

    if (element.hasAttribute (name + "Bytes") && percentDecoded (element.getStringAttribute (name + "Bytes"), bytes))
        return PathBytes::toString (bytes);

    return element.getStringAttribute (name);
}

//==============================================================================
namespace
{
    /** The parts of a path between its separators, without empty ones and
        "."; ".." is kept. A path written here parts at "/" only (a name may
        hold a "\\"), any other at "\\" too (one written on Windows). */
    juce::StringArray partsOf (const juce::String& path)
    {
        juce::StringArray parts;
        parts.addTokens (path, path.startsWithChar ('/') ? "/" : "/\\", {});
        parts.removeEmptyStrings();
        parts.removeString (".");
        return parts;
    }

    bool isFileAt (const juce::File& file)
    {
        return file != juce::File() && file.existsAsFile();
    }

    /** The folder with the parts below it, or the empty File when a part
        would climb (".."). */
    juce::File below (juce::File folder, const juce::StringArray& parts, int from)
    {
        for (int i = from; i < parts.size(); ++i)
        {
            if (parts[i] == "..")
                return {};

            folder = folder.getChildFile (parts[i]);
        }

        return folder;
    }

    /** The stored path's place relative to the folder the session was saved
        in, taken from the session's folder now: "Audio/take.wav" below it,
        or "../Samples/take.wav" beside it. The empty File when the two
        share nothing below the root. */
    juce::File sameRelativePlace (const juce::String& storedPath, const juce::File& savedFolder, const juce::File& sessionFolder)
    {
        if (! juce::File::isAbsolutePath (storedPath) || ! juce::File::isAbsolutePath (savedFolder.getFullPathName()))
            return {};

        const auto file = partsOf (storedPath);
        const auto saved = partsOf (savedFolder.getFullPathName());
        int common = 0;

        while (common < file.size() - 1 && common < saved.size() && file[common] == saved[common])
            ++common;

        if (common == 0)
            return {};

        auto place = sessionFolder;

        for (int up = common; up < saved.size(); ++up)
        {
            if (place.getParentDirectory() == place)
                return {};

            place = place.getParentDirectory();
        }

        return below (place, file, common);
    }

    constexpr int deepestTail = 32;

    /** The places where one stored path names its file for sure, in the
        order they are tried. */
    juce::Array<juce::File> surePlaces (const juce::File& sessionFolder, const StoredAudioPath& stored)
    {
        juce::Array<juce::File> places;
        const auto& path = stored.path;

        // No file system takes a longer path: only the stored path itself is
        // looked at (a damaged session's path may run to megabytes).
        const bool placesLookedAt = sessionFolder != juce::File() && path.getNumBytesAsUTF8() <= (size_t) PATH_MAX
                                    && stored.savedFolder.getFullPathName().getNumBytesAsUTF8() <= (size_t) PATH_MAX;

        const auto samePlace = placesLookedAt && stored.savedFolder != juce::File()
                                   ? sameRelativePlace (path, stored.savedFolder, sessionFolder) : juce::File();

        // A session opened from another folder than it was saved in (a copy
        // of the project beside the original) plays the files at their places
        // relative to it: the stored path would reach into the original.
        if (samePlace != juce::File() && stored.savedFolder != sessionFolder)
            places.add (samePlace);

        if (juce::File::isAbsolutePath (path))
            places.addIfNotAlreadyThere (juce::File (path));

        if (! placesLookedAt)
            return places;

        if (samePlace != juce::File())
            places.addIfNotAlreadyThere (samePlace);

        const auto parts = partsOf (path);

        // A relative path (written by hand or by another program) from the
        // session's folder, ".." and all.
        if (! juce::File::isAbsolutePath (path) && ! path.startsWithChar ('\\') && ! path.containsChar (':'))
            places.add (sessionFolder.getChildFile (parts.joinIntoString ("/")));

        // The longest tail of the path's folders that the session's folder
        // holds: the project's own layout (no project is deeper than the
        // tails looked at).
        for (int from = juce::jmax (0, parts.size() - deepestTail); from <= parts.size() - 2; ++from)
            if (const auto file = below (sessionFolder, parts, from); file != juce::File())
                places.add (file);

        return places;
    }

    /** Where one stored path names its file for sure, or the empty File. */
    juce::File placeForSure (const juce::File& sessionFolder, const StoredAudioPath& stored)
    {
        for (const auto& place : surePlaces (sessionFolder, stored))
            if (isFileAt (place))
                return place;

        return {};
    }

    /** The places of the stored path's name directly in the session's
        folder and in the folders a project keeps its audio in. */
    juce::Array<juce::File> placesOfTheSameName (const juce::File& sessionFolder, const juce::String& storedPath)
    {
        juce::Array<juce::File> places;
        const auto name = ChannelFileSlot::fileNameOfPath (storedPath);

        if (name.isEmpty() || name == "." || name == ".." || sessionFolder == juce::File())
            return places;

        for (const auto* sub : { "", "Audio Files", "Recordings", "Audio", "Samples" })
            places.add ((*sub == 0 ? sessionFolder : sessionFolder.getChildFile (sub)).getChildFile (name));

        return places;
    }

    /** The files of the stored path's name in those places. */
    juce::Array<juce::File> filesOfTheSameName (const juce::File& sessionFolder, const juce::String& storedPath)
    {
        juce::Array<juce::File> found;

        for (const auto& candidate : placesOfTheSameName (sessionFolder, storedPath))
            if (isFileAt (candidate))
                found.add (candidate);

        return found;
    }
}

juce::Array<juce::File> placesSearchedFor (const juce::File& sessionFolder, const StoredAudioPath& stored)
{
    auto places = surePlaces (sessionFolder, stored);
    places.addArray (placesOfTheSameName (sessionFolder, stored.path));
    return places;
}

std::vector<MovedAudioFile> findMovedAudioFiles (const juce::File& sessionFolder, const std::vector<StoredAudioPath>& stored)
{
    std::vector<MovedAudioFile> found (stored.size());
    std::vector<juce::Array<juce::File>> sameName (stored.size());

    for (size_t i = 0; i < stored.size(); ++i)
        if ((found[i].file = placeForSure (sessionFolder, stored[i])) == juce::File())
            sameName[i] = filesOfTheSameName (sessionFolder, stored[i].path);

    // A file found by its name alone is taken only when nothing else could
    // be meant: one file of that name, which no other stored file (another
    // path) takes or would take.
    std::map<juce::String, std::set<juce::String>> claims;   // file -> the stored paths that take it

    for (size_t i = 0; i < stored.size(); ++i)
    {
        if (found[i].file != juce::File())
            claims[found[i].file.getFullPathName()].insert (stored[i].path);
        else if (sameName[i].size() == 1)
            claims[sameName[i].getFirst().getFullPathName()].insert (stored[i].path);
    }

    for (size_t i = 0; i < stored.size(); ++i)
    {
        const auto& candidates = sameName[i];

        if (candidates.size() == 1 && claims[candidates.getFirst().getFullPathName()].size() == 1)
        {
            found[i].file = candidates.getFirst();
        }
        else if (! candidates.isEmpty())
        {
            found[i].candidates = candidates;
            found[i].unsure = candidates.size() > 1 ? "more than one file of this name could be meant"
                                                    : "the one file of this name found is another of the session's files";
        }
    }

    return found;
}

juce::File findMovedAudioFile (const juce::File& sessionFolder, const juce::String& storedPath)
{
    return findMovedAudioFiles (sessionFolder, { StoredAudioPath { storedPath, {} } }).front().file;
}
