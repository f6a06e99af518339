#include "TypedFaderEntry.h"

#include "ConsoleColours.h"
#include "ControlValueFormats.h"

TypedFaderEntry::TypedFaderEntry (juce::Component& s, juce::Slider& f, juce::Label& r)
    : strip (s), fader (f), readout (r)
{
}

TypedFaderEntry::~TypedFaderEntry()
{
    // A closed editor may still have its focus loss to deliver.
    const auto closed = closedEditor.lock();

    for (auto* left : { editor.get(), closed.get() })
    {
        if (left != nullptr)
        {
            left->onReturnKey = nullptr;
            left->onEscapeKey = nullptr;
            left->onFocusLost = nullptr;
        }
    }

    if (editor != nullptr)
    {
        juce::Desktop::getInstance().removeGlobalMouseListener (&pressElsewhere);
        strip.removeChildComponent (editor.get());
    }
}

bool TypedFaderEntry::handleDoubleClick (const juce::MouseEvent& e)
{
    const auto point = e.getEventRelativeTo (&strip).position.toInt();
    const auto readoutBounds = strip.getLocalArea (readout.getParentComponent(), readout.getBounds());

    if (editor != nullptr || ! readoutBounds.contains (point))
        return false;

    keptText = readout.getText();

    editor = std::make_shared<juce::TextEditor>();
    editor->setComponentID (editorComponentId);
    editor->setMultiLine (false);
    editor->setReturnKeyStartsNewLine (false);
    editor->setSelectAllWhenFocused (true);
    editor->setText (keptText, false);
    editor->setColour (juce::TextEditor::backgroundColourId, ConsoleColours::well);
    editor->setColour (juce::TextEditor::textColourId, ConsoleColours::textBright);
    editor->setColour (juce::TextEditor::outlineColourId, ConsoleColours::gold.withAlpha (0.6f));
    editor->setColour (juce::TextEditor::focusedOutlineColourId, ConsoleColours::gold.withAlpha (0.6f));

    editor->onReturnKey = [this] { commit(); };
    editor->onEscapeKey = [this] { cancel(); };
    editor->onFocusLost = [this] { cancel(); };

    strip.addAndMakeVisible (*editor);
    editor->setBounds (readoutBounds);
    editor->toFront (false);
    editor->grabKeyboardFocus();

    // A press on a part of the strip that takes no focus leaves the focus in
    // the editor (the framework keeps it with a child of what was pressed):
    // the entry watches the presses itself.
    juce::Desktop::getInstance().addGlobalMouseListener (&pressElsewhere);
    return true;
}

void TypedFaderEntry::PressElsewhere::mouseDown (const juce::MouseEvent& e)
{
    auto* pressed = e.originalComponent;
    auto* open = entry.editor.get();

    if (open != nullptr && pressed != open && ! open->isParentOf (pressed))
        entry.cancel();
}

void TypedFaderEntry::commit()
{
    if (editor == nullptr)
        return;

    const auto range = fader.getRange();
    const auto level = ControlValueFormats::parseFaderEntry (editor->getText(), range.getStart(), range.getEnd());

    if (level.has_value())
    {
        if (onDragStarted)
            onDragStarted();

        fader.setValue (*level, juce::sendNotificationSync);

        if (onDragEnded)
            onDragEnded();
    }

    close();

    if (updateReadout)
        updateReadout();
}

void TypedFaderEntry::cancel()
{
    if (editor == nullptr)
        return;

    close();

    if (updateReadout)
        updateReadout();
}

void TypedFaderEntry::close()
{
    // Taken out of the entry first, so that the focus loss its removal causes
    // (and any late callback of the orphaned editor) finds the entry closed.
    auto closing = std::move (editor);
    closedEditor = closing;
    juce::Desktop::getInstance().removeGlobalMouseListener (&pressElsewhere);

    // Given away rather than handed to the strip, which wants no keys: the
    // window's editor takes the focus back, so the space bar works at once.
    if (closing->hasKeyboardFocus (true))
        closing->giveAwayKeyboardFocus();

    strip.removeChildComponent (closing.get());

    // Deleted on the message loop: this may run inside the editor's own key handler.
    juce::MessageManager::callAsync ([closing] {});
}
