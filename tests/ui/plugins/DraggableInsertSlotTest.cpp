/*
 * Tests DraggableInsertSlot and the InsertDragDescription text it drags: the text format and its
 * parser, the drop handlers called directly, mouse handling through synthetic events, and real
 * drags through a desktop window. It also checks the marker stripes and drop highlight in pixels,
 * and a clean process exit while a dropped drag image still fades. SlotRack hosts a filled source
 * slot and an empty destination slot inside a DragAndDropContainer, and records each onInsertMove
 * call as a Move so tests can compare the list. The exit check forks and runs this same binary
 * filtered to one disabled test, then reads its wait status.
 */
#include "support/GuiTestSupport.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/plugins/DraggableInsertSlot.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    // Mirrors the arguments of onInsertMove, source location first, so recorded calls can be
    // checked field by field.
    struct Move
    {
        InsertLocationType srcType; int srcStrip, srcSlot;
        InsertLocationType dstType; int dstStrip, dstSlot;
        bool copy;
    };

    /** Two slots in a drag-and-drop container, shown on the display. */
    struct SlotRack : public juce::Component,
                      public juce::DragAndDropContainer
    {
        // The source holds a plugin at channel strip 2 slot 3, so its drag text is INSERT:0:2:3.
        // The destination is empty at bus strip 1 slot 0.
        SlotRack()
        {
            setLookAndFeel (&look);
            source.setComponentID ("source");
            source.locationType = InsertLocationType::channel;
            source.stripIndex = 2;
            source.slotIndex = 3;
            source.hasPlugin = true;
            source.setButtonText ("Comp");
            destination.setComponentID ("destination");
            destination.locationType = InsertLocationType::bus;
            destination.stripIndex = 1;
            destination.slotIndex = 0;

            for (auto* slot : { &source, &destination })
            {
                addAndMakeVisible (*slot);
                // Both slots share one recorder, so moves from drops onto either land in the order
                // they happened.
                slot->onInsertMove = [this] (InsertLocationType st, int ss, int sl, InsertLocationType dt, int ds, int dl, bool copy)
                {
                    moves.push_back ({ st, ss, sl, dt, ds, dl, copy });
                };
            }

            source.onClick = [this] { ++sourceClicks; };
            // The source spans y 10 to 34 and the destination y 60 to 84, inside a 120 by 100 rack
            // placed at 200,200 on screen.
            source.setBounds (10, 10, 100, 24);
            destination.setBounds (10, 60, 100, 24);
            setBounds (200, 200, 120, 100);
        }

        // Members are destroyed before the Component base, so the look and feel is cleared here;
        // otherwise the base would still point at the already destroyed look member.
        ~SlotRack() override
        {
            if (isOnDesktop())
                removeFromDesktop();

            setLookAndFeel (nullptr);
        }

        void show()
        {
            // Putting the rack on the desktop gives it a peer, so PeerMouse events go through a
            // real window and the drag image can appear. The short loop run lets the window come
            // up.
            addToDesktop (0);
            setVisible (true);
            MessageLoop::runFor (50);
        }

        VintageLookAndFeel look;
        DraggableInsertSlot source, destination;
        std::vector<Move> moves;
        int sourceClicks = 0;
    };

    void expectMove (const Move& move, InsertLocationType srcType, int srcStrip, int srcSlot,
                     InsertLocationType dstType, int dstStrip, int dstSlot, bool copy)
    {
        EXPECT_EQ (move.srcType, srcType);
        EXPECT_EQ (move.srcStrip, srcStrip);
        EXPECT_EQ (move.srcSlot, srcSlot);
        EXPECT_EQ (move.dstType, dstType);
        EXPECT_EQ (move.dstStrip, dstStrip);
        EXPECT_EQ (move.dstSlot, dstSlot);
        EXPECT_EQ (move.copy, copy);
    }

    juce::DragAndDropTarget::SourceDetails details (const juce::String& text, juce::Component* from = nullptr)
    {
        // The drag text becomes the description, the source component is optional, and the local
        // position is left at zero.
        return { juce::var (text), from, {} };
    }
}

// Location types are written as numbers: channel 0, auxReturn 2, master 3. Parsing needs at least
// four colon fields, ignores any extra fields, requires the first field to match INSERT exactly,
// and reads each number like atoi, keeping leading digits or a sign.
TEST (InsertDragDescription, BuildsAndReadsItsText)
{
    EXPECT_EQ ((InsertDragDescription { InsertLocationType::channel, 2, 3 }.toString()), "INSERT:0:2:3");
    EXPECT_EQ ((InsertDragDescription { InsertLocationType::master, 0, 0 }.toString()), "INSERT:3:0:0");
    EXPECT_EQ ((InsertDragDescription { InsertLocationType::auxReturn, 1, 2 }.toString()), "INSERT:2:1:2");

    const std::tuple<const char*, bool, int, int, int> cases[] {
        { "INSERT:0:2:3", true, 0, 2, 3 },
        { "INSERT:1:7:2:extra", true, 1, 7, 2 },
        { "INSERT:x:2:3", true, 0, 2, 3 },          // fields read like atoi: no digits read as 0
        { "INSERT:12abc:-4:7z", true, 12, -4, 7 },
        { "INSERT:1:7", false, 0, 0, 0 },            // three fields
        { "insert:0:1:2", false, 0, 0, 0 },          // the first field must be exactly INSERT
        { "INSERTS:0:1:2", false, 0, 0, 0 },
        { "", false, 0, 0, 0 },
        { "/home/user/take.wav", false, 0, 0, 0 },
    };

    for (const auto& [text, valid, type, strip, slot] : cases)
    {
        const auto parsed = InsertDragDescription::parse (text);
        ASSERT_EQ (parsed.has_value(), valid) << text;

        if (valid)
        {
            EXPECT_EQ ((int) parsed->locationType, type) << text;
            EXPECT_EQ (parsed->stripIndex, strip) << text;
            EXPECT_EQ (parsed->slotIndex, slot) << text;
        }
    }

    // isInsertDrag only checks for the INSERT: prefix, so it accepts INSERT:1:7 even though parse
    // rejects it.
    EXPECT_TRUE (InsertDragDescription::isInsertDrag ("INSERT:1:7"));
    EXPECT_FALSE (InsertDragDescription::isInsertDrag ("INSERT"));
    EXPECT_FALSE (InsertDragDescription::isInsertDrag ("FILE:0:1:2"));
}

TEST (DraggableInsertSlot, DropsReportSourceAndDestination)
{
    SlotRack rack;
    auto& slot = rack.destination;

    // Interest depends on the description text alone.
    EXPECT_TRUE (slot.isInterestedInDragSource (details ("INSERT:0:2:3")));
    EXPECT_FALSE (slot.isInterestedInDragSource (details ("FILE:/tmp/a.wav")));

    slot.itemDragEnter (details ("INSERT:0:2:3"));
    EXPECT_TRUE (slot.isDropHighlighted());
    slot.itemDragExit (details ("INSERT:0:2:3"));
    EXPECT_FALSE (slot.isDropHighlighted());

    slot.itemDragEnter (details ("INSERT:0:2:3"));
    slot.itemDropped (details ("INSERT:0:2:3"));
    EXPECT_FALSE (slot.isDropHighlighted());
    ASSERT_EQ (rack.moves.size(), 1u);
    // The source comes from the dropped text and the destination from the slot's own fields.
    // Without modifiers, the drop is a move.
    expectMove (rack.moves[0], InsertLocationType::channel, 2, 3, InsertLocationType::bus, 1, 0, false);

    // Alt held at the moment of the drop copies, and so does Ctrl+Shift
    // (window managers take Alt-drags for moving windows).
    for (const int mods : { (int) juce::ModifierKeys::altModifier, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier })
    {
        // The modifiers are held only for this drop; the scope restores them afterwards.
        GuiTest::ScopedModifiers held { juce::ModifierKeys (mods) };
        slot.itemDropped (details ("INSERT:3:0:1"));
        expectMove (rack.moves.back(), InsertLocationType::master, 0, 1, InsertLocationType::bus, 1, 0, true);
    }

    // Ctrl or Shift alone moves.
    for (const int mods : { (int) juce::ModifierKeys::ctrlModifier, (int) juce::ModifierKeys::shiftModifier })
    {
        GuiTest::ScopedModifiers held { juce::ModifierKeys (mods) };
        slot.itemDropped (details ("INSERT:3:0:1"));
        expectMove (rack.moves.back(), InsertLocationType::master, 0, 1, InsertLocationType::bus, 1, 0, false);
    }

    // One plain drop, then two copies and two moves: five records.
    ASSERT_EQ (rack.moves.size(), 5u);

    // Onto itself, or a malformed description: nothing.
    slot.itemDropped (details ("INSERT:1:1:0"));
    // The next two drops are dropped silently: one has too few fields, the other the wrong prefix.
    slot.itemDropped (details ("INSERT:1:7"));
    slot.itemDropped (details ("BUS:1:1:0:0"));
    EXPECT_EQ (rack.moves.size(), 5u);
}

TEST (DraggableInsertSlot, RightButtonOnlyCallsOnMouseDown)
{
    SlotRack rack;
    auto& slot = rack.source;
    int presses = 0;
    slot.onMouseDown = [&] (const juce::MouseEvent&) { ++presses; };

    GuiTest::SyntheticMouse mouse (slot);
    // A right press reaches onMouseDown but does not hold the button down. The drag and release
    // that follow then produce neither a click nor a drag.
    mouse.press ({ 20.0f, 12.0f }, GuiTest::SyntheticMouse::right);
    EXPECT_EQ (presses, 1);
    EXPECT_FALSE (slot.isDown());
    mouse.dragBy (40.0f, 0.0f);
    mouse.release();
    EXPECT_EQ (rack.sourceClicks, 0);
    EXPECT_FALSE (rack.isDragAndDropActive());

    // A left click calls onMouseDown first and then onClick, so both counters advance.
    mouse.click ({ 20.0f, 12.0f });          // a left click is an ordinary click, after onMouseDown
    EXPECT_EQ (presses, 2);
    EXPECT_EQ (rack.sourceClicks, 1);
}

// The drag threshold lies between 5.4 and 5.5 px. A move of (3,4) is exactly 5 px away and does
// not start a drag.
TEST (DraggableInsertSlot, DragStartsPastFiveAndAHalfPixels)
{
    SlotRack rack;
    rack.show();
    ASSERT_NE (rack.getPeer(), nullptr);

    GuiTest::PeerMouse mouse (rack);
    const juce::Point<float> press { 30.0f, 20.0f };

    // An empty slot never drags.
    rack.source.hasPlugin = false;
    mouse.press (press);
    mouse.moveTo (press + juce::Point<float> (30.0f, 0.0f));
    EXPECT_FALSE (rack.isDragAndDropActive());
    // That press and release counts as an ordinary click, so the counter is reset before the real
    // drag.
    mouse.release (press);
    MessageLoop::runFor (20);
    rack.sourceClicks = 0;

    rack.source.hasPlugin = true;
    mouse.press (press);
    mouse.moveTo (press + juce::Point<float> (3.0f, 4.0f));     // 5 px
    mouse.moveTo (press + juce::Point<float> (5.4f, 0.0f));
    EXPECT_FALSE (rack.isDragAndDropActive());
    mouse.moveTo (press + juce::Point<float> (5.5f, 0.0f));
    EXPECT_TRUE (rack.isDragAndDropActive());
    EXPECT_EQ (rack.getCurrentDragDescription().toString(), "INSERT:0:2:3");
    mouse.moveTo (press + juce::Point<float> (60.0f, 0.0f));   // outside every slot
    mouse.release (press + juce::Point<float> (60.0f, 0.0f));
    // The container ends the drag asynchronously after release, so the message loop runs until it
    // reports done.
    MessageLoop::runUntil ([&] { return ! rack.isDragAndDropActive(); });

    EXPECT_EQ (rack.sourceClicks, 0);                           // no click after a drag
    EXPECT_TRUE (rack.moves.empty());
}

TEST (DraggableInsertSlot, OneDragBetweenTwoSlots)
{
    SlotRack rack;
    rack.show();
    GuiTest::PeerMouse mouse (rack);

    const auto from = rack.source.getBounds().getCentre().toFloat();
    const auto to = rack.destination.getBounds().getCentre().toFloat();

    mouse.press (from);
    // Ten pixels down passes the threshold, so the drag must be active from here on.
    mouse.moveTo (from + juce::Point<float> (0.0f, 10.0f));
    ASSERT_TRUE (rack.isDragAndDropActive());

    // The pointer moves in five steps with the loop run between them, so the destination sees the
    // drag enter and lights up.
    for (int step = 1; step <= 5; ++step)
    {
        mouse.moveTo (from + (to - from) * (float) step / 5.0f);
        MessageLoop::runFor (10);
    }

    EXPECT_TRUE (rack.destination.isDropHighlighted());

    {
        // Alt is held only across the release, which is the moment the copy flag is read.
        GuiTest::ScopedModifiers alt { juce::ModifierKeys (juce::ModifierKeys::altModifier) };
        mouse.release (to);
    }

    MessageLoop::runUntil ([&] { return ! rack.isDragAndDropActive(); });

    ASSERT_EQ (rack.moves.size(), 1u);
    expectMove (rack.moves[0], InsertLocationType::channel, 2, 3, InsertLocationType::bus, 1, 0, true);
    EXPECT_FALSE (rack.destination.isDropHighlighted());
    EXPECT_EQ (rack.sourceClicks, 0);

    // Dragged out and back onto itself: nothing moves.
    mouse.press (from);
    mouse.moveTo (from + juce::Point<float> (0.0f, 30.0f));
    mouse.moveTo (from);
    MessageLoop::runFor (10);
    mouse.release (from);
    MessageLoop::runUntil ([&] { return ! rack.isDragAndDropActive(); });
    EXPECT_EQ (rack.moves.size(), 1u);
}

namespace
{
    /** Drops once from the source slot onto the destination. */
    void dropOnce (SlotRack& rack)
    {
        // No message loop runs after the release, so the drag image is still fading when the
        // caller's rack goes away.
        GuiTest::PeerMouse mouse (rack);
        const auto from = rack.source.getBounds().getCentre().toFloat();
        const auto to = rack.destination.getBounds().getCentre().toFloat();

        mouse.press (from);
        mouse.moveTo (from + juce::Point<float> (0.0f, 10.0f));
        mouse.moveTo (to);
        mouse.release (to);
    }

    /** Runs this test program for one test alone and returns how it ended
        (a wait status). */
    int runAlone (const char* test)
    {
        // The child re-runs this same executable.
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        const auto filter = "--gtest_filter=" + juce::String (test);
        // The target test is disabled, so the flag that also runs disabled tests is passed;
        // otherwise the filter would select nothing.
        char alsoDisabled[] = "--gtest_also_run_disabled_tests";
        char* arguments[] = { const_cast<char*> (self.toRawUTF8()), const_cast<char*> (filter.toRawUTF8()), alsoDisabled, nullptr };

        // The child runs the test alone, so an exit or crash during the fade shows in its status
        // without ending this process.
        const auto child = ::fork();

        if (child == 0)
        {
            // The child's standard output goes to /dev/null while standard error stays attached.
            // If execv fails, the child exits with 127, which the caller sees as a nonzero status.
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::execv (arguments[0], arguments);
            ::_exit (127);
        }

        int status = -1;

        // waitpid is retried when a signal interrupts it. If fork failed, there is no wait and
        // status stays -1.
        while (child > 0 && ::waitpid (child, &status, 0) < 0 && errno == EINTR) {}

        return status;
    }
}

// Run alone by the test below: the process ends while the dropped drag
// image still fades out, as when the application quits right after a drop.
TEST (DraggableInsertSlot, DISABLED_EndsTheProcessWhileADroppedImageFades)
{
    {
        // The rack is destroyed at the end of this scope, right after the drop, while its drag
        // image is still fading out.
        SlotRack rack;
        rack.show();
        dropOnce (rack);
        ASSERT_EQ (rack.moves.size(), 1u);
    }

    // The windows are painted, the fading image's among them, as the next
    // turn of the message loop would.
    auto& desktop = juce::Desktop::getInstance();

    // Each desktop window paints its pending areas now, including the fading image's window.
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* peer = desktop.getComponent (i)->getPeer())
            peer->performAnyPendingRepaintsNow();

    // The fade must still be running when the test returns and the process ends, or the test would
    // not cover the case it names.
    ASSERT_TRUE (desktop.getAnimator().isAnimating());
}

TEST (DraggableInsertSlot, TheProcessEndsCleanlyWhileADroppedImageFades)
{
    const auto status = runAlone ("DraggableInsertSlot.DISABLED_EndsTheProcessWhileADroppedImageFades");

    // Passes only if the child exited normally with status 0; ending by a signal reports the
    // signal number.
    EXPECT_TRUE (WIFEXITED (status)) << "ended by signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    EXPECT_EQ (WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0);
}

TEST (DraggableInsertSlot, MarkersAndDropHighlightInTheirColours)
{
    SlotRack rack;
    auto& slot = rack.destination;
    slot.setSize (100, 24);
    // A fixed dark fill makes the stripes and the frame stand out against the button.
    slot.setColour (juce::TextButton::buttonColourId, ConsoleColours::well);

    // Each case gives a marker value, an x to probe at mid-height, and the colour expected there.
    // A transparent colour means no gold may appear. Marker 1 draws a 3 px gold stripe, so x 2 is
    // gold and x 4 is not. Any marker of 2 or more draws a 5 px blue stripe, and negatives draw
    // none.
    const std::tuple<int, int, juce::Colour> cases[] {
        { 1, 2, ConsoleColours::gold },                                 // gold stripe, 3 px
        { 1, 4, juce::Colour() },                                       // ... and no wider
        { 2, 4, DraggableInsertSlot::lockedMarkerColour },              // blue stripe, 5 px
        { 5, 4, DraggableInsertSlot::lockedMarkerColour },              // above 2 draws blue too
        { -1, 1, juce::Colour() },                                      // negative: nothing
    };

    for (const auto& [marker, x, colour] : cases)
    {
        slot.marker = marker;
        GuiTest::SnapshotOnFailure image (GuiTest::snapshot (slot), "marker" + juce::String (marker));

        if (colour.isTransparent())
            EXPECT_FALSE (GuiTest::pixelNear (image.get(), x, 12, ConsoleColours::gold, 30)) << marker;
        else
            EXPECT_TRUE (GuiTest::pixelNear (image.get(), x, 12, colour, 2)) << marker;
    }

    // The drop highlight: a 2 px amber frame laid over whatever the button drew there.
    slot.marker = 0;
    const auto plain = GuiTest::snapshot (slot);
    // Entering with an INSERT drag is enough to light the highlight; no drop is needed.
    slot.itemDragEnter (details ("INSERT:0:0:0"));
    GuiTest::SnapshotOnFailure lit (GuiTest::snapshot (slot), "highlight");

    // The frame's edge pixels must equal the plain image with the highlight colour laid over it:
    // the top two rows, the left and right columns, and the bottom row.
    for (auto [x, y] : { std::pair { 50, 0 }, { 50, 1 }, { 0, 12 }, { 99, 12 }, { 50, 23 } })
        EXPECT_TRUE (GuiTest::pixelNear (lit.get(), x, y,
                                         plain.getPixelAt (x, y).overlaidWith (DraggableInsertSlot::dropHighlightColour), 3))
            << x << ", " << y;

    // The centre lies inside the 2 px frame, so it must match the plain image exactly.
    EXPECT_TRUE (GuiTest::pixelNear (lit.get(), 50, 12, plain.getPixelAt (50, 12), 0));
}
