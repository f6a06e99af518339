#include "XmlReading.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

bool isSafeToParse (const char* utf8, size_t size) noexcept
{
    if (utf8 == nullptr)
        return false;

    const auto* bytes = reinterpret_cast<const unsigned char*> (utf8);
    int depth = 0;
    bool insideDocument = false;
    size_t i = 0;

    while (i < size && bytes[i] != 0)
    {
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
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryMagic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return {};

    return parse (static_cast<const char*> (data) + 8, (size_t) juce::jmin (sizeInBytes - 8, length));
}

bool isSafeBinary (const void* data, size_t sizeInBytes) noexcept
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryMagic)
        return true;

    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    return isSafeToParse (static_cast<const char*> (data) + 8, juce::jmin (sizeInBytes - 8, length));
}
}
