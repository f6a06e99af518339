#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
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

    /** The length of the well-formed UTF-8 sequence that starts the bytes
        (no overlong forms, no surrogates, nothing above U+10FFFF), or 0
        when they start with none. */
    size_t utf8SequenceLength (const char* bytes, size_t available) noexcept;

    /** True for bytes that are well-formed UTF-8 (up to the first zero byte,
        where the text ends), nest elements no deeper than maxDepth and hold
        no processing instruction after the document element began. */
    bool isSafeToParse (const char* utf8, size_t size) noexcept;

    /** The document element of a UTF-8 text; null when the text is refused
        or does not parse. */
    std::unique_ptr<juce::XmlElement> parse (const char* utf8, size_t size);
    std::unique_ptr<juce::XmlElement> parse (const juce::String& text);

    /** How parseInParts reads a long text. */
    struct Parts
    {
        /** Raised by another thread to end the read: checked between parts. */
        const std::atomic<bool>* cancelled = nullptr;

        /** Texts and elements longer than this are read a part at a time. */
        size_t partBytes = 256 * 1024;
    };

    /** What parse gives for the text, read a part at a time: an element
        longer than the part size is read as its start tag and then its
        children, in runs up to the part size (a long child again so), the
        cancel flag checked between every two. A text that leaves the plain
        form the console writes (a document type, text or character data
        beside elements of a long element, entities other than the five
        named ones and character codes, names outside ASCII) is read whole
        as parse reads it. Null once cancelled. */
    std::unique_ptr<juce::XmlElement> parseInParts (const char* utf8, size_t size, const Parts& parts);

    /** parseInParts of a file's bytes, decoded as the framework decodes a
        file's text (String::createStringFromData): well-formed UTF-8 is
        read where it lies, without a copy of the whole text. */
    std::unique_ptr<juce::XmlElement> parseFileInParts (const void* data, size_t size, const Parts& parts);

    /** Called after each part parseInParts reads, with the parts read so far
        (tests watch reads through it); set only while no parse runs. */
    extern std::function<void (int partsRead)> afterPartRead;

    /** The document element of the framework's binary form
        (AudioProcessor::copyXmlToBinary), with the same checks; null for a
        block of any other form. */
    std::unique_ptr<juce::XmlElement> fromBinary (const void* data, int sizeInBytes);

    /** fromBinary, its text read as parseInParts reads it. */
    std::unique_ptr<juce::XmlElement> fromBinaryInParts (const void* data, int sizeInBytes, const Parts& parts);

    /** False only for a block in the framework's binary XML form whose text
        would be refused: a plug-in's state in that form is parsed by its
        host wrapper, so it is checked before the plug-in is given it. Any
        other bytes are the plug-in's own business. */
    bool isSafeBinary (const void* data, size_t sizeInBytes) noexcept;
}
