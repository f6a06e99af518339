#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/** The typed level entry that every strip kind offers over its fader
    readout: a double click on the readout opens a text editor in its place;
    Return commits the typed level as one touch of the fader ("-inf" gives
    the range minimum), Escape or a press anywhere else (on the strip's own
    body too, which takes no focus) closes it and leaves the value alone. A
    strip owns one and forwards its double clicks to it. */
class TypedFaderEntry
{
public:
    /** The readout label may sit anywhere below the strip. */
    TypedFaderEntry (juce::Component& strip, juce::Slider& fader, juce::Label& readout);
    ~TypedFaderEntry();

    /** The strip's own touch start and end around a fader change. */
    std::function<void()> onDragStarted, onDragEnded;

    /** The strip's refresh of its fader readout. */
    std::function<void()> updateReadout;

    /** Opens the editor when the event lies on the readout and none is open;
        returns whether it opened. */
    bool handleDoubleClick (const juce::MouseEvent&);

    /** Applies the editor's text (Return). */
    void commit();

    /** Closes the editor without touching the value (Escape, focus lost). */
    void cancel();

    /** Component ID of the open editor, for finding it below the strip. */
    static constexpr const char* editorComponentId = "typedFaderEntry";

    bool isOpen() const noexcept { return editor != nullptr; }
    juce::TextEditor* getEditor() const noexcept { return editor.get(); }
    const juce::String& getKeptReadoutText() const noexcept { return keptText; }

private:
    /** While the editor is open: any mouse press outside it closes it. */
    struct PressElsewhere : public juce::MouseListener
    {
        explicit PressElsewhere (TypedFaderEntry& e) : entry (e) {}
        void mouseDown (const juce::MouseEvent&) override;
        TypedFaderEntry& entry;
    };

    void close();

    juce::Component& strip;
    juce::Slider& fader;
    juce::Label& readout;
    juce::String keptText;

    // Shared so that a close requested from the editor's own callback can
    // hand the last reference to the message loop instead of deleting the
    // editor while it is still inside its key handler.
    std::shared_ptr<juce::TextEditor> editor;

    /** The editor last closed, alive until the message loop lets it go: its
        callbacks still name this entry, so the entry cuts them when it goes
        first. */
    std::weak_ptr<juce::TextEditor> closedEditor;
    PressElsewhere pressElsewhere { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TypedFaderEntry)
};
