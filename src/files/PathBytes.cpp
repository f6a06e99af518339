/*
 * Path handling done on raw bytes rather than on the String's character steps, so that paths that
 * are not UTF-8 are split at the real separator. Each helper takes the path's bytes with of, works
 * on them with std::string searches and builds the result back with toString. Only readable turns
 * bad bytes into visible text; the others carry every byte through unchanged.
 */
#include "PathBytes.h"

#include "engine/XmlReading.h"

#include <climits>
#include <cstdlib>

namespace PathBytes
{
    std::string of (const juce::String& path)
    {
        return path.toRawUTF8();
    }

    juce::String toString (const std::string& bytes)
    {
        // A range of the String's own encoding is copied as it is.
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    }

    bool isUtf8 (const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size();)
        {
            // The remaining byte count is passed so that a sequence cut off at the end of the
            // string counts as malformed instead of being read past the end; a length of 0 is
            // taken as a malformed byte.
            const auto length = XmlReading::utf8SequenceLength (bytes.data() + i, bytes.size() - i);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }

    juce::String readable (const juce::String& path)
    {
        const auto bytes = of (path);

        // Valid paths come back unchanged, so the rebuild below only runs for paths holding stray
        // bytes.
        if (isUtf8 (bytes))
            return path;

        juce::String text;

        for (size_t i = 0; i < bytes.size();)
        {
            if (const auto length = XmlReading::utf8SequenceLength (bytes.data() + i, bytes.size() - i); length > 0)
            {
                text += juce::String::fromUTF8 (bytes.data() + i, (int) length);
                i += length;
            }
            else
            {
                text += juce::String::charToString ((juce::juce_wchar) 0xfffd);
                ++i;
            }
        }

        return text;
    }

    juce::String readable (const juce::File& file)
    {
        return readable (file.getFullPathName());
    }

    juce::File parentOf (const juce::File& file)
    {
        const auto bytes = of (file.getFullPathName());
        const auto slash = bytes.find_last_of ('/');

        // A path without any '/' is left to the framework.
        if (slash == std::string::npos)
            return file.getParentDirectory();

        // A slash at index 0 means the file sits at the root: "/x" gives "/", while "/a/b" cuts at
        // index 2 and gives "/a".
        return juce::File (toString (slash == 0 ? std::string ("/") : bytes.substr (0, slash)));
    }

    juce::String nameOf (const juce::File& file)
    {
        const auto bytes = of (file.getFullPathName());
        const auto slash = bytes.find_last_of ('/');
        return toString (slash == std::string::npos ? bytes : bytes.substr (slash + 1));
    }

    juce::File siblingOf (const juce::File& file, const juce::String& name)
    {
        const auto folder = parentOf (file).getFullPathName();
        return juce::File ((folder.endsWithChar ('/') ? folder : folder + "/") + name);
    }

    juce::File withExtensionAdded (const juce::File& chosen, const juce::String& extension, const juce::StringArray& kept)
    {
        const auto name = of (nameOf (chosen));

        for (const auto& candidate : kept)
        {
            const auto ending = of (candidate.toLowerCase());

            // The name must be longer than the ending, so a name that is only ".wav" still gets
            // the extension added.
            if (name.size() <= ending.size())
                continue;

            auto tail = name.substr (name.size() - ending.size());

            // Only ASCII letters are lowered, matching candidates lowered by toLowerCase:
            // "Kick.WAV" with kept ".wav" is returned as it is.
            for (auto& c : tail)
                if (c >= 'A' && c <= 'Z')
                    c = (char) (c - 'A' + 'a');

            if (tail == ending)
                return chosen;
        }

        return siblingOf (chosen, nameOf (chosen) + extension);
    }

    juce::File followingLinks (const juce::File& file)
    {
        auto rest = std::string();
        auto path = of (file.getFullPathName());

        while (! path.empty())
        {
            char resolved[PATH_MAX];

            // With only "/a/link" existing, "/a/link/new/f" fails twice and leaves rest "new/f".
            // It then resolves "/a/link", for example to "/real", and gives "/real/new/f".
            if (::realpath (path.c_str(), resolved) != nullptr)
            {
                std::string whole = resolved;

                if (! rest.empty())
                    whole += (whole.back() == '/' ? "" : "/") + rest;

                return juce::File (toString (whole));
            }

            const auto slash = path.find_last_of ('/');

            // The loop stops at the root, or for a relative path that has no slash left; the file
            // is then returned as given.
            if (slash == std::string::npos || path == "/")
                break;

            rest = rest.empty() ? path.substr (slash + 1) : path.substr (slash + 1) + "/" + rest;
            path = slash == 0 ? std::string ("/") : path.substr (0, slash);
        }

        return file;
    }
}
