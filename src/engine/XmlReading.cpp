#include "XmlReading.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace XmlReading
{
namespace
{
    /** The framework's binary form (copyXmlToBinary): this magic number, the
        text's length, the text. */
    constexpr juce::uint32 binaryMagic = 0x21324356;

    /** Length of the well-formed UTF-8 sequence at `p` (no overlong forms, no
        surrogates, nothing above U+10FFFF), or 0. */
    size_t sequenceLength (const unsigned char* p, size_t available) noexcept
    {
        const auto lead = p[0];

        if (lead < 0x80)
            return 1;

        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;   // the allowed range of the second byte

        if (lead >= 0xc2 && lead <= 0xdf)      length = 2;
        else if (lead == 0xe0)                 { length = 3; low = 0xa0; }
        else if (lead == 0xed)                 { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) length = 3;
        else if (lead == 0xf0)                 { length = 4; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
        else if (lead == 0xf4)                 { length = 4; high = 0x8f; }
        else                                   return 0;

        if (length > available || p[1] < low || p[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if ((p[i] & 0xc0) != 0x80)
                return 0;

        return length;
    }
}

size_t utf8SequenceLength (const char* bytes, size_t available) noexcept
{
    return available > 0 ? sequenceLength (reinterpret_cast<const unsigned char*> (bytes), available) : 0;
}

namespace
{
    /** isSafeToParse, false also once cancelled (checked every megabyte). */
    bool isSafeUnlessCancelled (const char* utf8, size_t size, const std::atomic<bool>* cancelled) noexcept;
}

bool isSafeToParse (const char* utf8, size_t size) noexcept
{
    return isSafeUnlessCancelled (utf8, size, nullptr);
}

namespace
{
bool isSafeUnlessCancelled (const char* utf8, size_t size, const std::atomic<bool>* cancelled) noexcept
{
    if (utf8 == nullptr)
        return false;

    const auto* bytes = reinterpret_cast<const unsigned char*> (utf8);
    int depth = 0;
    bool insideDocument = false;
    size_t i = 0, nextCancelCheck = 0;

    while (i < size && bytes[i] != 0)
    {
        if (cancelled != nullptr && i >= nextCancelCheck)
        {
            if (cancelled->load())
                return false;

            nextCancelCheck = i + (1u << 20);
        }

        const auto length = sequenceLength (bytes + i, size - i);

        if (length == 0)
            return false;

        // Counted generously: every "<" that could open an element deepens,
        // every "</" and "/>" closes one. A "<" inside a comment or a
        // character section counts too, which only errs towards refusing.
        if (bytes[i] == '<' && i + 1 < size && bytes[i + 1] != '/' && bytes[i + 1] != '?' && bytes[i + 1] != '!')
        {
            insideDocument = true;

            if (++depth > maxDepth)
                return false;
        }
        else if (bytes[i] == '<' && i + 1 < size && bytes[i + 1] == '?' && insideDocument)
        {
            // A processing instruction followed by text inside an element
            // sends the parser round the same place for ever; the console
            // writes none past the prolog.
            return false;
        }
        else if ((bytes[i] == '<' && i + 1 < size && bytes[i + 1] == '/')
                 || (bytes[i] == '/' && i + 1 < size && bytes[i + 1] == '>'))
        {
            depth = juce::jmax (0, depth - 1);
        }

        i += length;
    }

    return true;
}

    constexpr auto npos = std::string_view::npos;

    bool isSpace (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    /** The parser's name characters that are ASCII. */
    bool isNameChar (char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == '-' || c == ':' || c == '.';
    }

    /** Finds where elements begin and end in a text of the plain form the
        console writes, reading it as JUCE's parser does: every position
        past the form's edge is npos, and the caller then leaves the text
        to the parser whole. */
    struct PlainScan
    {
        std::string_view text;
        const std::atomic<bool>* cancelled = nullptr;   // a long scan gives up (npos) once it is raised

        bool startsWith (size_t i, std::string_view mark) const noexcept
        {
            return i <= text.size() && text.compare (i, mark.size(), mark) == 0;
        }

        /** After the first mark at or after i. */
        size_t after (size_t i, std::string_view mark) const noexcept
        {
            const auto found = i <= text.size() ? text.find (mark, i) : npos;
            return found == npos ? npos : found + mark.size();
        }

        /** After the entity at i (its "&"): one of the five named ones, or a
            character code of at most 12 digits (8 hexadecimal). */
        size_t afterEntity (size_t i) const noexcept
        {
            const auto semicolon = text.find (';', i);

            if (semicolon == npos || semicolon - i > 14)
                return npos;

            const auto name = text.substr (i + 1, semicolon - i - 1);

            if (name == "amp" || name == "quot" || name == "apos" || name == "lt" || name == "gt")
                return semicolon + 1;

            if (name.size() < 2 || name[0] != '#')
                return npos;

            const bool hex = name[1] == 'x' || name[1] == 'X';
            const auto digits = name.substr (hex ? 2 : 1);

            if (digits.empty() || digits.size() > (hex ? 8u : 12u))
                return npos;

            for (const char d : digits)
                if (! (hex ? std::isxdigit ((unsigned char) d) : std::isdigit ((unsigned char) d)))
                    return npos;

            return semicolon + 1;
        }

        /** After the start tag at i (its "<"); selfClosing tells whether it
            ended in "/>". */
        size_t afterStartTag (size_t i, bool& selfClosing) const noexcept
        {
            const auto skipSpace = [this, &i] { while (i < text.size() && isSpace (text[i])) ++i; };
            const auto skipName = [this, &i] { while (i < text.size() && isNameChar (text[i])) ++i; };

            if (++i >= text.size() || ! isNameChar (text[i]))
                return npos;

            skipName();

            for (;;)
            {
                skipSpace();

                if (i >= text.size())
                    return npos;

                if (text[i] == '>' || startsWith (i, "/>"))
                {
                    selfClosing = text[i] == '/';
                    return i + (selfClosing ? 2 : 1);
                }

                if (! isNameChar (text[i]))
                    return npos;

                skipName();
                skipSpace();

                if (i >= text.size() || text[i] != '=')
                    return npos;

                ++i;
                skipSpace();

                if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
                    return npos;

                for (const char quote = text[i++];;)
                {
                    if (i >= text.size())
                        return npos;

                    if (text[i] == quote)
                    {
                        ++i;
                        break;
                    }

                    i = text[i] == '&' ? afterEntity (i) : i + 1;

                    if (i == npos)
                        return npos;
                }
            }
        }

        /** After the element whose start tag is at i. */
        size_t afterElement (size_t i) const noexcept
        {
            bool selfClosing = false;
            i = afterStartTag (i, selfClosing);

            for (int depth = selfClosing ? 0 : 1, marks = 0; depth > 0 && i != npos;)
            {
                if (cancelled != nullptr && (++marks & 4095) == 0 && cancelled->load())
                    return npos;

                i = text.find_first_of ("<&", i);

                if (i == npos)
                    break;

                if (text[i] == '&')
                    i = afterEntity (i);
                else if (startsWith (i, "</"))
                    i = (--depth, after (i, ">"));
                else if (startsWith (i, "<!--"))
                    i = after (i + 4, "-->");
                else if (startsWith (i, "<![CDATA["))
                    i = after (i + 9, "]]>");
                else if ((i = afterStartTag (i, selfClosing)) != npos && ! selfClosing)
                    ++depth;
            }

            return i;
        }
    };

    /** parseInParts' reading of one text. */
    struct PartReader
    {
        PlainScan scan;
        const Parts& parts;
        int partsRead = 0;
        bool cancelled = false, leftPlainForm = false;

        bool stop() noexcept
        {
            cancelled = cancelled || (parts.cancelled != nullptr && parts.cancelled->load());
            return cancelled;
        }

        std::unique_ptr<juce::XmlElement> parsePart (std::string_view part)
        {
            auto element = juce::parseXML (juce::String::fromUTF8 (part.data(), (int) part.size()));
            ++partsRead;

            if (afterPartRead)
                afterPartRead (partsRead);

            // What a fault means is the whole text's reading to say.
            leftPlainForm = leftPlainForm || element == nullptr;
            return element;
        }

        /** The element at [start, end); null when cancelled or past the plain form. */
        std::unique_ptr<juce::XmlElement> read (size_t start, size_t end)
        {
            if (stop())
                return {};

            bool selfClosing = false;
            const auto contentStart = scan.afterStartTag (start, selfClosing);

            if (contentStart == npos || contentStart > end)
            {
                leftPlainForm = true;
                return {};
            }

            if (end - start <= parts.partBytes || selfClosing)
                return parsePart (scan.text.substr (start, end - start));

            // The start tag alone, closed at once; then the children, a run at a time.
            auto element = parsePart (std::string (scan.text.substr (start, contentStart - 1 - start)) + "/>");
            std::vector<std::unique_ptr<juce::XmlElement>> children;
            size_t runStart = npos, runEnd = npos;

            const auto readRun = [&]
            {
                if (runStart == npos)
                    return true;

                if (stop())
                    return false;

                auto run = parsePart ("<run>" + std::string (scan.text.substr (runStart, runEnd - runStart)) + "</run>");
                runStart = npos;

                if (run == nullptr)
                    return false;

                while (auto* child = run->getFirstChildElement())
                {
                    run->removeChildElement (child, false);
                    children.emplace_back (child);
                }

                return true;
            };

            for (size_t i = contentStart; element != nullptr;)
            {
                while (i < end && isSpace (scan.text[i]))
                    ++i;

                if (scan.startsWith (i, "<!--"))
                {
                    i = scan.after (i + 4, "-->");
                }
                else if (scan.startsWith (i, "</"))
                {
                    leftPlainForm = leftPlainForm || scan.after (i, ">") != end;
                    break;
                }
                else if (i < end && scan.text[i] == '<' && ! scan.startsWith (i, "<!"))
                {
                    const auto childEnd = scan.afterElement (i);

                    if (childEnd == npos || childEnd > end)
                    {
                        i = npos;
                    }
                    else if (childEnd - i > parts.partBytes)
                    {
                        if (! readRun())
                            return {};

                        auto child = read (i, childEnd);

                        if (child == nullptr)
                            return {};

                        children.push_back (std::move (child));
                        i = childEnd;
                    }
                    else
                    {
                        runStart = runStart == npos ? i : runStart;
                        runEnd = i = childEnd;

                        if (runEnd - runStart > parts.partBytes && ! readRun())
                            return {};
                    }
                }
                else
                {
                    // Text or character data beside elements, or no end.
                    i = npos;
                }

                if (i == npos || i >= end)
                {
                    leftPlainForm = true;
                    return {};
                }
            }

            if (leftPlainForm || element == nullptr || ! readRun())
                return {};

            // Linked from the last one: appending walks the list each time.
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                element->prependChildElement (it->release());

            return element;
        }
    };
}

std::function<void (int)> afterPartRead;

std::unique_ptr<juce::XmlElement> parseFileInParts (const void* data, size_t size, const Parts& parts)
{
    const auto* bytes = static_cast<const char*> (data);
    const auto* lead = static_cast<const unsigned char*> (data);
    const bool utf16 = size >= 2 && ((lead[0] == 0xfe && lead[1] == 0xff) || (lead[0] == 0xff && lead[1] == 0xfe));

    if (! utf16 && size > 1)
    {
        // Well-formed UTF-8 (after a byte-order mark) is the text the
        // framework would make of it, byte for byte: read where it lies.
        const size_t mark = size >= 3 && lead[0] == 0xef && lead[1] == 0xbb && lead[2] == 0xbf ? 3 : 0;
        size_t i = mark, nextCancelCheck = mark;

        while (i < size && lead[i] != 0)
        {
            if (parts.cancelled != nullptr && i >= nextCancelCheck)
            {
                if (parts.cancelled->load())
                    return {};

                nextCancelCheck = i + (1u << 20);
            }

            const auto length = sequenceLength (lead + i, size - i);

            if (length == 0)
                break;

            i += length;
        }

        if (i >= size || lead[i] == 0)
            return parseInParts (bytes + mark, size - mark, parts);
    }

    // UTF-16, or malformed UTF-8 (which the framework reads as Windows-1252).
    const auto text = juce::String::createStringFromData (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));
    const auto* utf8 = text.toRawUTF8();
    return parseInParts (utf8, std::strlen (utf8), parts);
}

std::unique_ptr<juce::XmlElement> parseInParts (const char* utf8, size_t size, const Parts& parts)
{
    const auto isCancelled = [&parts] { return parts.cancelled != nullptr && parts.cancelled->load(); };

    if (! isSafeUnlessCancelled (utf8, size, parts.cancelled) || isCancelled())
        return {};

    const auto length = (size_t) (std::find (utf8, utf8 + size, 0) - utf8);

    if (length <= parts.partBytes)
        return parse (utf8, size);

    PartReader reader { PlainScan { std::string_view (utf8, length), parts.cancelled }, parts };
    const auto& scan = reader.scan;

    // The prolog: white space, comments and instructions (the declaration among them).
    size_t start = 0;

    for (;;)
    {
        while (start < length && isSpace (utf8[start]))
            ++start;

        if (scan.startsWith (start, "<?"))
            start = scan.after (start + 2, "?>");
        else if (scan.startsWith (start, "<!--"))
            start = scan.after (start + 4, "-->");
        else
            break;
    }

    const auto end = start != npos && scan.startsWith (start, "<") ? scan.afterElement (start) : npos;
    auto root = end != npos ? reader.read (start, end) : nullptr;

    if (reader.cancelled || isCancelled())
        return {};

    return root != nullptr ? std::move (root) : parse (utf8, size);
}

std::unique_ptr<juce::XmlElement> parse (const char* utf8, size_t size)
{
    if (! isSafeToParse (utf8, size))
        return {};

    // The text ends at a zero byte, if there is one.
    const auto length = (size_t) (std::find (utf8, utf8 + size, 0) - utf8);

    if (length == 0 || length > (size_t) std::numeric_limits<int>::max())
        return {};

    return juce::parseXML (juce::String::fromUTF8 (utf8, (int) length));
}

std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    // The bytes as they are held, counted without decoding them: a string
    // made from malformed UTF-8 holds those bytes, which decoding would
    // misread.
    const auto* bytes = text.toRawUTF8();
    return parse (bytes, std::strlen (bytes));
}

std::unique_ptr<juce::XmlElement> fromBinary (const void* data, int sizeInBytes)
{
    return fromBinaryInParts (data, sizeInBytes, Parts { nullptr, std::numeric_limits<size_t>::max() });
}

std::unique_ptr<juce::XmlElement> fromBinaryInParts (const void* data, int sizeInBytes, const Parts& parts)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryMagic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return {};

    return parseInParts (static_cast<const char*> (data) + 8, (size_t) juce::jmin (sizeInBytes - 8, length), parts);
}

bool isSafeBinary (const void* data, size_t sizeInBytes) noexcept
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryMagic)
        return true;

    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    return isSafeToParse (static_cast<const char*> (data) + 8, juce::jmin (sizeInBytes - 8, length));
}
}
