#pragma once

// Shared support of the interface tests: the message loop (MessageLoop.h),
// component snapshots saved as PNG when a test fails, pixel probes, synthetic
// mouse and wheel events and lookup of children by component ID. The tests
// run in zorv_window_tests, whose main starts JUCE's message thread.

#include "MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace GuiTest
{
    /** The build folder (snapshots of failed tests and the gallery go below it). */
    inline juce::File buildFolder()
    {
       #ifdef ZORV_BUILD_DIR
        return juce::File (ZORV_BUILD_DIR);
       #else
        return juce::File::getCurrentWorkingDirectory();
       #endif
    }

    /** Where the snapshots of failed tests are written. */
    inline juce::File failureFolder()    { return buildFolder().getChildFile ("test-snapshots"); }

    /** Where the gallery pictures are written, for people to look at. */
    inline juce::File galleryFolder()    { return buildFolder().getChildFile ("gallery"); }

    inline bool writePng (const juce::Image& image, const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        return out.openedOk() && png.writeImageToStream (image, out);
    }

    /** The component painted into an image (children included, scale 1). */
    inline juce::Image snapshot (juce::Component& component)
    {
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** Keeps an image and writes it as <test name>-<label>.png under
        failureFolder() when the running test has failed by the end of the
        scope, so that a person can look at what the probes saw. */
    class SnapshotOnFailure
    {
    public:
        SnapshotOnFailure (juce::Image imageToKeep, juce::String labelText)
            : image (std::move (imageToKeep)), label (std::move (labelText)) {}

        ~SnapshotOnFailure()
        {
            if (! ::testing::Test::HasFailure())
                return;

            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            const auto name = juce::String (info->test_suite_name()) + "." + info->name() + "-" + label;
            const auto file = failureFolder().getChildFile (juce::File::createLegalFileName (name) + ".png");

            if (writePng (image, file))
                std::fprintf (stderr, "snapshot written to %s\n", file.getFullPathName().toRawUTF8());
        }

        const juce::Image& get() const noexcept { return image; }

    private:
        juce::Image image;
        juce::String label;
    };

    /** The colour at a point is the expected one within a tolerance per
        channel (alpha included). Probe chosen points, never whole images:
        text antialiasing differs between machines. */
    inline ::testing::AssertionResult pixelNear (const juce::Image& image, int x, int y,
                                                 juce::Colour expected, int tolerance = 3)
    {
        if (! image.getBounds().contains (x, y))
            return ::testing::AssertionFailure() << "(" << x << ", " << y << ") lies outside the "
                                                 << image.getWidth() << " x " << image.getHeight() << " image";

        const auto actual = image.getPixelAt (x, y);
        const auto near = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b) <= tolerance; };

        if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
            && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x"
                                             << actual.toDisplayString (true).toStdString() << ", expected 0x"
                                             << expected.toDisplayString (true).toStdString()
                                             << " within " << tolerance;
    }

    /** Two colours agree within a tolerance per channel (alpha included). */
    inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance = 3)
    {
        const auto near = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b) <= tolerance; };

        if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
            && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour 0x" << actual.toDisplayString (true).toStdString()
                                             << ", expected 0x" << expected.toDisplayString (true).toStdString()
                                             << " within " << tolerance;
    }

    /** A left-button event on a component at a point of its own, to hand
        to its mouse handlers directly. */
    inline juce::MouseEvent mouseEventOn (juce::Component& c, juce::Point<float> position)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position,
                                 juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                                 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), position,
                                 juce::Time::getCurrentTime(), 1, false);
    }

    /** A child anywhere below root with the given component ID. */
    inline juce::Component* findById (juce::Component& root, const juce::String& id)
    {
        if (root.getComponentID() == id)
            return &root;

        for (auto* child : root.getChildren())
            if (auto* found = findById (*child, id))
                return found;

        return nullptr;
    }

    template <typename ComponentType>
    ComponentType* findById (juce::Component& root, const juce::String& id)
    {
        return dynamic_cast<ComponentType*> (findById (root, id));
    }

    /** Mouse gestures on one component, delivered by calling its handlers
        directly with events built on the desktop's main mouse source. Points
        are in the component's own coordinates. */
    class SyntheticMouse
    {
    public:
        explicit SyntheticMouse (juce::Component& targetComponent) : target (targetComponent) {}

        static inline const juce::ModifierKeys left { juce::ModifierKeys::leftButtonModifier };
        static inline const juce::ModifierKeys right { juce::ModifierKeys::rightButtonModifier };

        void press (juce::Point<float> position, juce::ModifierKeys modifiers = left, int clicks = 1)
        {
            downPosition = current = position;
            downTime = juce::Time::getCurrentTime();
            buttons = modifiers;
            clickCount = clicks;
            dragged = false;
            target.mouseDown (event (position));
        }

        void dragTo (juce::Point<float> position)
        {
            current = position;
            dragged = true;
            target.mouseDrag (event (position));
        }

        void dragBy (float dx, float dy)       { dragTo (downPosition + juce::Point<float> (dx, dy)); }

        void release()                         { target.mouseUp (event (current)); }

        void click (juce::Point<float> position, juce::ModifierKeys modifiers = left)
        {
            press (position, modifiers, 1);
            release();
        }

        /** Two presses and releases at one point, the second with a click count of 2. */
        void doubleClick (juce::Point<float> position, juce::ModifierKeys modifiers = left)
        {
            click (position, modifiers);
            press (position, modifiers, 2);
            release();
            target.mouseDoubleClick (event (position));
        }

        void wheel (juce::Point<float> position, float deltaY, float deltaX = 0.0f,
                    juce::ModifierKeys modifiers = {})
        {
            buttons = modifiers;
            downPosition = current = position;
            juce::MouseWheelDetails details { deltaX, deltaY, false, false, false };
            target.mouseWheelMove (event (position), details);
        }

        juce::MouseEvent event (juce::Point<float> position) const
        {
            return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, buttons,
                                     juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                     &target, &target, juce::Time::getCurrentTime(), downPosition, downTime,
                                     clickCount, dragged);
        }

    private:
        juce::Component& target;
        juce::Point<float> downPosition, current;
        juce::Time downTime;
        juce::ModifierKeys buttons;
        int clickCount = 1;
        bool dragged = false;
    };

    /** Mouse events delivered through a window's peer, as the display would
        deliver them: the desktop's main mouse source really is pressed and
        dragging, so drag and drop between components works. Points are in
        the top-level component's coordinates. */
    class PeerMouse
    {
    public:
        explicit PeerMouse (juce::Component& topLevel) : window (topLevel) {}

        void press (juce::Point<float> position, juce::ModifierKeys buttons = SyntheticMouse::left)
        {
            held = buttons;
            send (position, held);
        }

        void moveTo (juce::Point<float> position)   { send (position, held); }

        void release (juce::Point<float> position)
        {
            send (position, juce::ModifierKeys());
            held = {};
        }

    private:
        void send (juce::Point<float> position, juce::ModifierKeys modifiers)
        {
            if (auto* peer = window.getPeer())
                peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, modifiers,
                                        juce::MouseInputSource::defaultPressure,
                                        juce::MouseInputSource::defaultOrientation,
                                        juce::Time::currentTimeMillis() + (sequence++ * 10));
        }

        juce::Component& window;
        juce::ModifierKeys held;
        juce::int64 sequence = 0;
    };

    /** A left click through a window's peer at the centre of `target`, a
        component somewhere inside the window `topLevel`. False when another
        component covers that point (the click would not reach `target`). */
    inline bool clickThroughWindow (juce::Component& topLevel, juce::Component& target)
    {
        const auto centre = topLevel.getLocalArea (&target, target.getLocalBounds()).getCentre();
        auto* under = topLevel.getComponentAt (centre);

        if (under != &target && ! target.isParentOf (under))
            return false;

        PeerMouse mouse (topLevel);
        mouse.press (centre.toFloat());
        mouse.release (centre.toFloat());
        return true;
    }

    /** The popup menu open now (the topmost modal component), or nullptr. */
    inline juce::Component* openMenu()
    {
        auto* modal = juce::ModalComponentManager::getInstance();
        return modal->getNumModalComponents() > 0 ? modal->getModalComponent (0) : nullptr;
    }

    /** The texts of the open menu's items, top to bottom. */
    inline juce::StringArray openMenuItems()
    {
        juce::StringArray texts;

        if (auto* menu = openMenu())
            for (auto* item : menu->getChildren())
                if (auto* handler = item->getAccessibilityHandler(); handler != nullptr && handler->getTitle().isNotEmpty())
                    texts.add (handler->getTitle());

        return texts;
    }

    /** Chooses the item of the open popup menu that reads `text` as a user
        does with the keyboard, keys typed through the window's peer: Down
        until the item is highlighted, then Return. False when no enabled
        item reads so (the menu stays open). */
    inline bool chooseMenuItem (juce::ComponentPeer& peer, const juce::String& text)
    {
        auto* menu = openMenu();

        if (menu == nullptr)
            return false;

        for (int step = 0; step <= menu->getNumChildComponents(); ++step)
        {
            peer.handleKeyPress (juce::KeyPress (juce::KeyPress::downKey));

            for (auto* item : menu->getChildren())
                if (auto* handler = item->getAccessibilityHandler();
                    handler != nullptr && handler->hasFocus (false) && handler->getTitle() == text)
                    return peer.handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
        }

        return false;
    }

    /** Holds keyboard modifiers down (as ModifierKeys::currentModifiers) for a scope. */
    class ScopedModifiers
    {
    public:
        explicit ScopedModifiers (juce::ModifierKeys held) : previous (juce::ModifierKeys::currentModifiers)
        {
            juce::ModifierKeys::currentModifiers = held;
        }

        ~ScopedModifiers() { juce::ModifierKeys::currentModifiers = previous; }

    private:
        juce::ModifierKeys previous;
    };
}
