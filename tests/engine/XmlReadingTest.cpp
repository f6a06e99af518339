#include "console/ConsoleStateText.h"
#include "engine/XmlReading.h"
#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

/*  Documents from outside reach JUCE's XML parser only when they are
    well-formed UTF-8 and nest no deeper than the console's own documents
    could: the parser reads past the end of its text at a malformed sequence
    and recurses once per level, and it never returns from a processing
    instruction followed by text inside an element. The two damaged documents
    below are inputs the fuzz targets found crashing it (AddressSanitizer:
    heap-buffer-overflow in XmlDocument::readChildElements), and
    fixtures/fuzz/automation-instruction-in-content.xml one they found hanging
    it, kept as they were found.
*/

namespace
{
    juce::MemoryBlock fromBase64 (const char* text)
    {
        juce::MemoryOutputStream out;
        EXPECT_TRUE (juce::Base64::convertFromBase64 (out, text));
        return out.getMemoryBlock();
    }

    // An automation document with a broken lead byte before its end.
    const char* const damagedAutomation =
        "PEFVVE9NQVRJT04gbnVtUGFzc2VzPSIxIj48QVVUT1BBU1NfMCBtb2RlPSIxIj48TEFO7SBwYXJhbUlkPSJoMF9mYWRlciIgdGltZXM9IjAs"
        "MSIgdmFsIj5zPSIwLjEsMC45Ii8+PC9BVVRPUEFTU1/BVVRPTUFUT01BVElPTj4=";

    // A console-state text followed by a run of lead bytes with no continuation.
    const char* const damagedConsoleText =
        "PENPTlNPTEU+PENIID1pIjEiIHIwLjIiLz7Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ/9DQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0A==";

    juce::String nested (int depth)
    {
        return juce::String::repeatedString ("<a>", depth) + juce::String::repeatedString ("</a>", depth);
    }
}

TEST (XmlReading, RefusesMalformedUtf8AndDeepNestingReadsTheRest)
{
    struct Case { const char* name; std::string bytes; bool safe; };
    const Case cases[] {
        { "plain", "<A x=\"1\"><B/></A>", true },
        { "two, three and four-byte characters", "<A n=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\x9a\"/>", true },
        { "lone continuation byte", "<A n=\"\x80\"/>", false },
        { "overlong slash", "<A n=\"\xc0\xaf\"/>", false },
        { "lead byte at the end", "<A/>\xe2", false },
        { "lead byte then ASCII", "<A n=\"\xe2(\"/>", false },
        { "surrogate", "<A n=\"\xed\xa0\x80\"/>", false },
        { "above U+10FFFF", "<A n=\"\xf4\x90\x80\x80\"/>", false },
        { "five-byte lead", "<A n=\"\xf8\x88\x80\x80\x80\"/>", false },
        { "malformed after a zero byte is not read", std::string ("<A/>\0\xff", 6), true },
        { "prolog", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<A/>", true },
        { "instruction inside an element", "<A><?x?>text</A>", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (XmlReading::isSafeToParse (c.bytes.data(), c.bytes.size()), c.safe);
        EXPECT_EQ (XmlReading::parse (c.bytes.data(), c.bytes.size()) != nullptr, c.safe);
    }

    const auto shallow = nested (XmlReading::maxDepth);
    EXPECT_NE (XmlReading::parse (shallow), nullptr);
    EXPECT_EQ (XmlReading::parse (nested (XmlReading::maxDepth + 1)), nullptr);
    EXPECT_EQ (XmlReading::parse (nested (100000)), nullptr);

    // Closing tags and empty elements give their level back.
    EXPECT_NE (XmlReading::parse ("<R>" + juce::String::repeatedString ("<a><b/></a>", 1000) + "</R>"), nullptr);
}

TEST (XmlReading, TheFrameworksBinaryFormIsCheckedTheSameWay)
{
    juce::XmlElement element ("STATE");
    element.setAttribute ("name", juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9")));
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (element, block);

    const auto read = XmlReading::fromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (read, nullptr);
    EXPECT_TRUE (read->isEquivalentTo (&element, false));

    // The text's own length field bounds what is read; a bad header is no document.
    auto damaged = block;
    static_cast<char*> (damaged.getData())[8 + 3] = (char) 0xc1;
    EXPECT_EQ (XmlReading::fromBinary (damaged.getData(), (int) damaged.getSize()), nullptr);
    EXPECT_EQ (XmlReading::fromBinary (block.getData(), 8), nullptr);
    auto wrongMagic = block;
    static_cast<char*> (wrongMagic.getData())[0] ^= 1;
    EXPECT_EQ (XmlReading::fromBinary (wrongMagic.getData(), (int) wrongMagic.getSize()), nullptr);
}

TEST (XmlReading, DamagedDocumentsFoundByFuzzingChangeNothing)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    engine.getConsoleModel().channels[1].route.setToMaster (true);
    engine.getConsoleModel().stereoLink[0] = true;

    // As a console-state text: unparsable, nothing applied.
    const auto text = fromBase64 (damagedConsoleText);
    EXPECT_FALSE (ConsoleStateText::apply (engine, juce::String::fromUTF8 (static_cast<const char*> (text.getData()),
                                                                           (int) text.getSize()), 0.0));
    EXPECT_TRUE (engine.getConsoleModel().channels[1].route.toMaster());

    // As the text of a saved state: the restore leaves the console alone.
    for (const auto* input : { damagedConsoleText, damagedAutomation })
    {
        const auto bytes = fromBase64 (input);
        juce::MemoryBlock state;
        juce::MemoryOutputStream out (state, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) bytes.getSize());
        out.write (bytes.getData(), bytes.getSize());
        out.flush();

        engine.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_TRUE (engine.getConsoleModel().stereoLink[0]);
    }

    // As automation documents.
    const auto automation = fromBase64 (damagedAutomation);
    EXPECT_EQ (XmlReading::parse (static_cast<const char*> (automation.getData()), automation.getSize()), nullptr);
    const auto hanging = juce::File (ZORV_TEST_FIXTURES).getChildFile ("fuzz/automation-instruction-in-content.xml");
    ASSERT_TRUE (hanging.existsAsFile());
    EXPECT_EQ (XmlReading::parse (hanging.loadFileAsString()), nullptr);
}

//==============================================================================
namespace
{
    juce::String textOf (const std::unique_ptr<juce::XmlElement>& element)
    {
        return element != nullptr ? element->toString() : juce::String ("(none)");
    }

    /** A session-like document: a long element of many children, each with
        attributes and children of its own, beside short ones. */
    std::string longDocument (int children)
    {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept -->\n<ZorvSession version=\"1.0\">\n"
                           "  <Transport position=\"1.5\" bpm=\"100.0\"/>\n  <Sections count=\"" + std::to_string (children) + "\">\n";

        for (int i = 0; i < children; ++i)
            text += "    <Section name=\"S &amp; " + std::to_string (i) + " &#233;\" by='\"q\"'><Mix ids=\"a,b\">t&lt;" + std::to_string (i)
                  + "<![CDATA[raw & ]]></Mix><!-- c --></Section>\n";

        return text + "  </Sections>\n</ZorvSession>\n";
    }
}

TEST (XmlReading, ReadInPartsGivesWhatTheWholeReadGives)
{
    // Read a part at a time (down to one element a part), a document gives
    // the tree the whole read gives, and a document the whole read refuses
    // is refused; what leaves the plain form is read whole. The first few
    // are documents of the plain form.
    struct Case { const char* name; std::string text; };
    const size_t readable = 6;
    std::vector<Case> cases {
        { "long document", longDocument (40) },
        { "nested long elements", "<A>" + juce::String::repeatedString ("<B x=\"1\"><C/><C y='2'>z</C></B>", 30).toStdString() + "</A>" },
        { "attributes without spaces between", "<A><B x=\"1\"y=\"2\"/><B/></A>" },
        { "spaces around the equals sign", "<A><B x = \"1\" /><B/></A>" },
        { "a start tag longer than a part", "<A data=\"" + std::string (500, 'Q') + "\"><B/></A>" },
        { "comments between children", "<A><!-- one --><B/><!-- two --><B/>\n</A>" },
        { "text beside children", "<A>text<B/>more<B/></A>" },
        { "character data beside children", "<A><![CDATA[x]]><B/></A>" },
        { "entity beside children", "<A>&amp;<B/></A>" },
        { "document type", "<!DOCTYPE A [<!ENTITY e \"<B/>\">]><A>&e;<B/></A>" },
        { "unknown entity in an attribute", "<A><B x=\"&e;\"/><B/></A>" },
        { "upper-case entity", "<A><B x=\"&AMP;\"/><B/></A>" },
        { "long character code", "<A><B x=\"&#1234567890123;\"/><B/></A>" },
        { "unquoted attribute", "<A><B x=1/><C/></A><D/>" },
        { "missing equals sign", "<A><B x \"1\"/><C/></A>" },
        { "gap after the opening bracket", "<A>< B/><C/></A>" },
        { "name outside ASCII", "<A><B\xc3\xa9 x=\"1\"/><C/></A>" },
        { "missing closing tag", "<A><B><C/></A>" },
        { "missing root closing tag", "<A><B/><C/>" },
        { "closing tag without its bracket", "<A><B></B</A>" },
        { "unterminated comment", "<A><B/><!-- <C/></A>" },
        { "unterminated character data", "<A><B><![CDATA[x</B></A>" },
        { "closing tag of another name", "<A><B></C><D/></A>" },
        { "text after the root", "<A><B/><C/></A>trailing <junk" },
        { "empty root", "<A/>" },
        { "no root", "   " },
        { "byte order mark", "\xef\xbb\xbf<A><B/><C/></A>" },
        { "instruction before the root", "<?xml version=\"1.0\"?><?other?><A><B/><C/></A>" },
    };

    const auto fixture = juce::File (ZORV_TEST_FIXTURES).getChildFile ("fuzz/automation-instruction-in-content.xml");
    cases.push_back ({ "fuzz fixture", fixture.loadFileAsString().toStdString() });

    for (const auto* damaged : { damagedAutomation, damagedConsoleText })
    {
        const auto bytes = fromBase64 (damaged);
        cases.push_back ({ "damaged document", std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto whole = textOf (XmlReading::parse (c.text.data(), c.text.size()));

        if (&c - cases.data() < (ptrdiff_t) readable)
        {
            EXPECT_NE (whole, "(none)");
        }

        for (const size_t partBytes : { (size_t) 0, (size_t) 1, (size_t) 40, (size_t) 200, (size_t) 1 << 20 })
        {
            SCOPED_TRACE (partBytes);
            XmlReading::Parts parts;
            parts.partBytes = partBytes;
            EXPECT_EQ (textOf (XmlReading::parseInParts (c.text.data(), c.text.size(), parts)), whole);
        }
    }
}

TEST (XmlReading, ACancelRaisedAfterTheFirstPartEndsTheRead)
{
    const auto text = longDocument (2000);
    std::atomic<bool> cancelled { false };
    XmlReading::Parts parts;
    parts.cancelled = &cancelled;
    parts.partBytes = 4096;

    int partsRead = 0;
    XmlReading::afterPartRead = [&partsRead] (int read) { partsRead = read; };
    const auto whole = XmlReading::parseInParts (text.data(), text.size(), parts);
    ASSERT_NE (whole, nullptr);
    EXPECT_EQ (whole->toString(), XmlReading::parse (text.data(), text.size())->toString());
    EXPECT_GT (partsRead, 20);

    // The cancel is raised while the first part is read: nothing after it is parsed.
    XmlReading::afterPartRead = [&partsRead, &cancelled] (int read) { partsRead = read; cancelled = true; };
    EXPECT_EQ (XmlReading::parseInParts (text.data(), text.size(), parts), nullptr);
    EXPECT_EQ (partsRead, 1);

    // So is the framework's binary form.
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*whole, block);
    cancelled = false;
    EXPECT_EQ (XmlReading::fromBinaryInParts (block.getData(), (int) block.getSize(), parts), nullptr);
    EXPECT_EQ (partsRead, 1);
    XmlReading::afterPartRead = nullptr;
}

TEST (XmlReading, AFilesBytesAreReadAsTheFrameworkDecodesTheirText)
{
    // A session's bytes are parsed where they lie when they are well-formed
    // UTF-8; anything else (UTF-16, malformed UTF-8 that the framework reads
    // as Windows-1252, overlong forms it decodes) gives what the text the
    // framework makes of the file gives.
    const auto utf16 = [] (bool bigEndian)
    {
        std::string bytes = bigEndian ? "\xfe\xff" : "\xff\xfe";

        for (const char c : std::string ("<A><B n=\"1\"/><B/></A>"))
            bytes += bigEndian ? std::string ({ '\0', c }) : std::string ({ c, '\0' });

        return bytes;
    };

    const std::string cases[] {
        "<A><B n=\"caf\xc3\xa9\"/><B/></A>",
        "\xef\xbb\xbf<A><B/><B/></A>",
        utf16 (false),
        utf16 (true),
        "<A><B n=\"caf\xe9\"/><B/></A>",
        "<A><B n=\"\xc0\xaf\"/><B/></A>",
        std::string ("<A><B/><B/></A>\0\xff", 17),
        "<",
        "",
    };

    for (const auto& bytes : cases)
    {
        SCOPED_TRACE (juce::String::toHexString (bytes.data(), (int) bytes.size()));
        const auto text = juce::String::createStringFromData (bytes.data(), (int) bytes.size());

        for (const size_t partBytes : { (size_t) 1, (size_t) 1 << 20 })
        {
            XmlReading::Parts parts;
            parts.partBytes = partBytes;
            EXPECT_EQ (textOf (XmlReading::parseFileInParts (bytes.data(), bytes.size(), parts)), textOf (XmlReading::parse (text)));
        }
    }
}
