/*
 * Tests the typed-value entry that a double click on a fader's readout opens. A small strip
 * component hosts a slider, a readout label and the TypedFaderEntry, and it logs touch, value and
 * release events, so each test can check the exact sequence a commit produces. The fixture opens
 * the editor with a synthetic double click at the readout's position. It types by setting the
 * editor's text and handing one key straight to it, then waits on the message loop until the entry
 * has closed. The cases cover where the editor appears, how Return maps typed text onto the
 * fader's range, and how Escape, a lost focus or a non-number leave the value alone.
 */
#include "support/GuiTestSupport.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/ControlValueFormats.h"
#include "ui/controls/TypedFaderEntry.h"

namespace
{
    /** The least a strip needs for the typed entry: a fader, its readout and the touch pair. */
    struct FaderStrip : public juce::Component
    {
        // The -60..12 range is what the clamping cases rely on: text above 12 must land on 12, and
        // text below -60 or any spelling of negative infinity on -60. The starting value is set
        // without notification, so the log begins empty.
        FaderStrip()
        {
            fader.setSliderStyle (juce::Slider::LinearVertical);
            fader.setRange (-60.0, 12.0);
            fader.setValue (-6.0, juce::dontSendNotification);
            // Each value change is logged with one decimal. A commit therefore shows as "value X"
            // between the touch and the release that the entry reports.
            fader.onValueChange = [this] { log.add ("value " + juce::String (fader.getValue(), 1)); };
            readout.setComponentID ("readout");
            addAndMakeVisible (fader);
            addAndMakeVisible (readout);

            entry.onDragStarted = [this] { log.add ("touch"); };
            entry.onDragEnded = [this] { log.add ("release"); };
            // The entry calls this after a commit or a cancel. The readout then shows the fader's
            // formatted value again, replacing whatever was typed or written into it.
            entry.updateReadout = [this] { updateFaderReadout(); };
            updateFaderReadout();

            setBounds (300, 300, 80, 300);
            readout.setBounds (10, 10, 60, 16);
            fader.setBounds (10, 40, 60, 200);
        }

        void updateFaderReadout()
        {
            readout.setText (ControlValueFormats::formatFaderReadout (fader.getValue()), juce::dontSendNotification);
        }

        // Double clicks reach the entry only through the strip. The entry itself decides whether
        // the click fell on the readout; a double click on the fader opens nothing.
        void mouseDoubleClick (const juce::MouseEvent& e) override { entry.handleDoubleClick (e); }

        juce::Slider fader;
        juce::Label readout;
        // Declared after the fader and the readout, so both exist when the entry takes references
        // to them, and both are destroyed after it.
        TypedFaderEntry entry { *this, fader, readout };
        juce::StringArray log;
    };

    /** The strip stays off the display: keys and focus changes are handed to
        the editor directly, so that no other window on a shared display can
        take the focus away in the middle of a test. */
    struct TypedFaderEntryTest : public ::testing::Test
    {

        juce::TextEditor* open()
        {
            // (40, 18) lies inside the readout's bounds of (10, 10, 60, 16), so this double click
            // lands on the readout.
            GuiTest::SyntheticMouse (strip).doubleClick ({ 40.0f, 18.0f });
            return strip.entry.getEditor();
        }

        void type (juce::TextEditor& editor, const juce::String& text, int key)
        {
            // The text is replaced without a change notification; only the key decides whether it
            // is committed or dropped.
            editor.setText (text, false);
            editor.keyPressed (juce::KeyPress (key));
            MessageLoop::runUntil ([this] { return ! strip.entry.isOpen(); }, 1000);   // keys arrive as posted messages
        }

        FaderStrip strip;
    };
}

TEST_F (TypedFaderEntryTest, DoubleClickOnTheReadoutOpensOneEditorInItsPlace)
{
    // (40, 100) lies inside the fader's bounds, not the readout's.
    GuiTest::SyntheticMouse (strip).doubleClick ({ 40.0f, 100.0f });   // on the fader: nothing
    EXPECT_FALSE (strip.entry.isOpen());

    auto* editor = open();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (GuiTest::findById (strip, TypedFaderEntry::editorComponentId), editor);
    EXPECT_EQ (editor->getBounds(), strip.readout.getBounds());
    EXPECT_EQ (editor->getText(), "-6.0");
    EXPECT_EQ (strip.entry.getKeptReadoutText(), "-6.0");
    EXPECT_FALSE (editor->isMultiLine());
    EXPECT_FALSE (editor->getReturnKeyStartsNewLine());
    EXPECT_EQ (editor->findColour (juce::TextEditor::backgroundColourId), ConsoleColours::well);
    EXPECT_EQ (editor->findColour (juce::TextEditor::textColourId), ConsoleColours::textBright);
    EXPECT_EQ (editor->findColour (juce::TextEditor::outlineColourId).getARGB(), 0x99D4A862u);

    open();                                 // a second double click keeps the one editor
    EXPECT_EQ (strip.entry.getEditor(), editor);
    // Three children means the fader, the readout and exactly one editor.
    EXPECT_EQ (strip.getNumChildComponents(), 3);
}

TEST_F (TypedFaderEntryTest, ReturnCommitsAsOneTouchAndTheEditorGoesLater)
{
    // Each pair holds typed text and the fader value that Return must leave. "+100" and "inf"
    // clamp to the top of the range. "-200", "-1e999" and the spellings of negative infinity go to
    // -60. Surrounding spaces are ignored, and "loud" ends at 0.
    const std::tuple<const char*, double> cases[] {
        { "-INF", -60.0 }, { "-inf", -60.0 }, { "+100", 12.0 }, { " -7.3 ", -7.3 }, { "-200", -60.0 }, { "loud", 0.0 },
        { "-inf dB", -60.0 }, { "-infinity", -60.0 }, { "-1e999", -60.0 }, { "inf", 12.0 },
    };

    for (const auto& [text, expected] : cases)
    {
        strip.fader.setValue (-6.0, juce::dontSendNotification);
        strip.log.clear();

        auto* editor = open();
        ASSERT_NE (editor, nullptr) << text;
        // The SafePointer turns null once the editor is deleted, so the wait below can see the
        // deletion without touching a dangling pointer.
        juce::Component::SafePointer<juce::TextEditor> alive (editor);

        type (*editor, text, juce::KeyPress::returnKey);

        EXPECT_DOUBLE_EQ (strip.fader.getValue(), expected) << text;
        // One commit is exactly one touch, one value change and one release, in that order.
        EXPECT_EQ (strip.log.joinIntoString (", "), "touch, value " + juce::String (expected, 1) + ", release") << text;
        EXPECT_FALSE (strip.entry.isOpen());
        EXPECT_EQ (strip.readout.getText(), ControlValueFormats::formatFaderReadout (expected));

        // Deleted on the message loop, never inside its own key handler.
        MessageLoop::runUntil ([&] { return alive == nullptr; }, 30000);
        EXPECT_EQ (alive.getComponent(), nullptr) << text;
    }
}

TEST_F (TypedFaderEntryTest, EscapeOrFocusElsewhereLeavesTheValue)
{
    auto* editor = open();
    ASSERT_NE (editor, nullptr);
    // The scribble shows that a cancel rewrites the readout from the fader's value rather than
    // leaving it as it stands.
    strip.readout.setText ("scribble", juce::dontSendNotification);
    type (*editor, "3", juce::KeyPress::escapeKey);

    EXPECT_FALSE (strip.entry.isOpen());
    EXPECT_EQ (strip.fader.getValue(), -6.0);
    EXPECT_EQ (strip.readout.getText(), "-6.0");
    EXPECT_TRUE (strip.log.isEmpty());

    editor = open();
    ASSERT_NE (editor, nullptr);
    editor->setText ("3", false);
    // Called directly, as if a mouse click had moved the focus, with no real window involved. The
    // short run lets any posted close take effect.
    editor->focusLost (juce::Component::focusChangedByMouseClick);     // a click elsewhere
    MessageLoop::runFor (10);

    EXPECT_FALSE (strip.entry.isOpen());
    EXPECT_EQ (strip.fader.getValue(), -6.0);
    EXPECT_TRUE (strip.log.isEmpty());

    strip.entry.commit();                   // nothing open: nothing happens
    EXPECT_TRUE (strip.log.isEmpty());

    editor = open();                        // "nan" is no level: the fader keeps its own, untouched
    ASSERT_NE (editor, nullptr);
    type (*editor, "nan", juce::KeyPress::returnKey);

    EXPECT_FALSE (strip.entry.isOpen());
    EXPECT_EQ (strip.fader.getValue(), -6.0);
    EXPECT_EQ (strip.readout.getText(), "-6.0");
    EXPECT_TRUE (strip.log.isEmpty());
}
