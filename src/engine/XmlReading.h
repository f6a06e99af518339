#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** Reads XML that came from outside the program (a saved state, a session,
    a console-state text) through checks made before JUCE's parser sees it.
    That parser reads past the end of its text at a malformed UTF-8 sequence,
    recurses once per level of nesting and never returns from a processing
    instruction followed by text inside an element, so a damaged or hostile
    document could crash or hang the console: such a document is refused
    here and reads as unparsable (null), like any other broken one. */
namespace XmlReading
{
    /** Deeper than any document the console writes, far below what would
        exhaust the stack. */
    constexpr int maxDepth = 256;

    /** True for bytes that are well-formed UTF-8 (up to the first zero byte,
        where the text ends), nest elements no deeper than maxDepth and hold
        no processing instruction after the document element began. */
    bool isSafeToParse (const char* utf8, size_t size) noexcept;

    /** The document element of a UTF-8 text; null when the text is refused
        or does not parse. */
    std::unique_ptr<juce::XmlElement> parse (const char* utf8, size_t size);
    std::unique_ptr<juce::XmlElement> parse (const juce::String& text);

    /** The document element of the framework's binary form
        (AudioProcessor::copyXmlToBinary), with the same checks; null for a
        block of any other form. */
    std::unique_ptr<juce::XmlElement> fromBinary (const void* data, int sizeInBytes);

    /** False only for a block in the framework's binary XML form whose text
        would be refused: a plug-in's state in that form is parsed by its
        host wrapper, so it is checked before the plug-in is given it. Any
        other bytes are the plug-in's own business. */
    bool isSafeBinary (const void* data, size_t sizeInBytes) noexcept;
}
