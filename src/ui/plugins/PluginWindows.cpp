/*
 * Keeps the editor windows of hosted plug-ins in a fixed table with one entry per slot, addressed
 * by entryIndex. openOrder lists the entries whose windows show, oldest first. open builds the
 * plug-in's editor (or a generic one), wraps it in a ClosableWindow, stores it and trims the open
 * windows to maxOpenWindows; closeEntry hides and deletes a window. A window the user closes is
 * reset by a posted call, because it is still inside its own close call. The engine's
 * about-to-unload notice calls closeAt, so the window goes before its instance. The shared `self`
 * pointer lets posted calls notice that the manager has been destroyed.
 */
#include "PluginWindows.h"

#include "ui/dialogs/OwnedWindows.h"

bool refuseSlotActionBeforeScan (const InsertSurface& inserts, juce::Component* associated)
{
    // Once any scan has started, nothing is shown. Before that the box opens asynchronously and
    // true tells the caller to stop.
    if (inserts.scanStarted())
        return false;

    auto options = juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::NoIcon)
                       .withTitle ("Plugins not scanned")
                       .withMessage ("Click 'Scan Plugins' before using insert slots.")
                       .withButton ("OK")
                       .withAssociatedComponent (associated);
    juce::AlertWindow::showAsync (options, nullptr);
    return true;
}

//==============================================================================
PluginWindows::PluginWindows (ConsoleSurface e, juce::Component& consoleEditor)
    : engine (e.inserts()), editor (consoleEditor), self (std::make_shared<PluginWindows*> (this))
{
    // The notice captures this; the destructor clears it before anything else.
    engine.setAboutToUnloadNotice ([this] (InsertLocationType kind, int strip, int slot)
    {
        // Every unload runs on the message thread; a window cannot be closed
        // from anywhere else.
        jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());
        closeAt (kind, strip, slot);
    });
}

PluginWindows::~PluginWindows()
{
    // The order matters: the notice is cleared first so no later unload reaches this manager. Then
    // *self is nulled so that posted resets skip it, and only after that are the windows deleted.
    engine.setAboutToUnloadNotice (nullptr);
    *self = nullptr;
    closeAll();
}

int PluginWindows::entryIndex (InsertLocationType kind, int strip, int slot) noexcept
{
    // The unsigned cast turns a negative value into a huge one, so one comparison rejects both
    // negatives and values at or above count.
    const auto inRange = [] (int value, int count) { return (unsigned) value < (unsigned) count; };

    switch (kind)
    {
        // Channel 3 slot 2 gives 3 × 8 + 2 = 26. The blocks are channels 0–255, aux returns
        // 256–263, buses 264–295 and master 296–299, which fills the 300 entries. The master
        // ignores strip.
        case InsertLocationType::channel:   return inRange (strip, 32) && inRange (slot, 8) ? strip * 8 + slot : -1;
        case InsertLocationType::auxReturn: return inRange (strip, 2) && inRange (slot, 4) ? 256 + strip * 4 + slot : -1;
        case InsertLocationType::bus:       return inRange (strip, 8) && inRange (slot, 4) ? 264 + strip * 4 + slot : -1;
        case InsertLocationType::master:    return inRange (slot, 4) ? 296 + slot : -1;
    }

    return -1;
}

juce::String PluginWindows::titleSuffix (InsertLocationType kind, int strip, int slot)
{
    // The text is one-based: channel strip 2, slot 1 gives " (Ch 3 Slot 2)".
    const auto slotText = " Slot " + juce::String (slot + 1) + ")";

    switch (kind)
    {
        case InsertLocationType::channel:   return " (Ch " + juce::String (strip + 1) + slotText;
        case InsertLocationType::bus:       return " (Bus " + juce::String (strip + 1) + slotText;
        case InsertLocationType::auxReturn: return " (Aux " + juce::String (strip + 1) + slotText;
        case InsertLocationType::master:    return " (Master" + slotText;
    }

    return {};
}

float PluginWindows::scaleFor (int w, int h, float consoleScale, juce::Rectangle<int> userArea)
{
    // A content size of zero would divide by zero below.
    if (w < 1 || h < 1)
        return 1.0f;

    auto s = juce::jmax (1.0f, consoleScale);

    if (! userArea.isEmpty())
        s = juce::jmin (s, 0.95f * (float) userArea.getWidth() / (float) w, 0.95f * (float) userArea.getHeight() / (float) h);

    // A display too small for the editor still gives 1, so a window is never shrunk below its own
    // size.
    return juce::jmax (1.0f, s);
}

float PluginWindows::consoleScale() const
{
    const auto onScreen = editor.getScreenBounds();

    if (onScreen.getWidth() < 1 || editor.getWidth() < 1)
        return 1.0f;

    // An editor 1000 wide whose screen bounds are 1500 wide gives 1.5.
    return (float) onScreen.getWidth() / (float) editor.getWidth();
}

//==============================================================================
bool PluginWindows::open (InsertLocationType kind, int strip, int slot)
{
    if (refuseSlotActionBeforeScan (engine, &editor))
        return false;

    const int entry = entryIndex (kind, strip, slot);
    // An address out of range never reaches the engine.
    auto* hosted = entry >= 0 ? engine.instance (kind, strip, slot) : nullptr;

    if (hosted == nullptr)
        return false;

    // An open window is only brought forward and moved to the newest place in the order.
    if (auto& existing = windows[(size_t) entry]; existing != nullptr && existing->isVisible())
    {
        existing->toFront (true);
        noteNewest (entry);
        return true;
    }

    closeEntry (entry);   // a hidden window still waiting for its deletion

    auto& instance = *hosted;
    std::unique_ptr<juce::AudioProcessorEditor> content;

    try
    {
        // An exception from the plug-in while its editor is built is caught and treated like a
        // null editor, so open answers false.
        if (instance.hasEditor())
            content.reset (instance.createEditorIfNeeded());
        else
            content = std::make_unique<juce::GenericAudioProcessorEditor> (instance);
    }
    catch (...)
    {
        content.reset();
    }

    if (content == nullptr)
        return false;

    // The scale is worked out from the editor's unscaled size, before any window exists.
    const float scale = scaleFor (content->getWidth(), content->getHeight(), consoleScale(),
                                  [this] {
                                      const auto* display = juce::Desktop::getInstance().getDisplays()
                                                                .getDisplayForRect (editor.getScreenBounds());
                                      return display != nullptr ? display->userArea : juce::Rectangle<int>();
                                  }());

    auto window = std::make_unique<ClosableWindow> (engine.slot (kind, strip, slot)->name + titleSuffix (kind, strip, slot),
                                                    juce::Colour (backgroundColour),
                                                    juce::DocumentWindow::closeButton);
    window->owner = &editor;
    // The entry leaves openOrder at once, while the reset is posted. The reset happens only while
    // the manager lives (weak_ptr plus the nulled *self) and only while the entry still holds a
    // hidden window, so a window reopened in the meantime is kept. The console's top-level window
    // is then brought to the front.
    window->onClose = [this, entry, weak = std::weak_ptr<PluginWindows*> (self)]
    {
        forget (entry);

        // The window is inside its own close call: it is deleted a moment later.
        juce::MessageManager::callAsync ([weak, entry]
        {
            if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
            {
                auto& owner = **alive;

                if (owner.windows[(size_t) entry] != nullptr && ! owner.windows[(size_t) entry]->isVisible())
                    owner.windows[(size_t) entry].reset();

                if (auto* top = owner.editor.getTopLevelComponent())
                    top->toFront (true);
            }
        });
    };

    window->setContentOwned (content.release(), true);
    window->setResizable (false, false);
    window->setUsingNativeTitleBar (true);
    window->addToDesktop();
    window->centreFitting (window->getWidth(), window->getHeight(), &editor);
    OwnedWindows::tie (*window, editor);   // above the console, before it first shows
    window->setVisible (true);

    // The scale is applied in a posted call after the window shows, and only above 1; the
    // SafePointer skips it if the window has already gone.
    if (scale > 1.0f)
    {
        juce::Component::SafePointer<ClosableWindow> safeWindow (window.get());

        juce::MessageManager::callAsync ([safeWindow, scale]
        {
            if (safeWindow != nullptr)
                if (auto* pluginEditor = dynamic_cast<juce::AudioProcessorEditor*> (safeWindow->getContentComponent()))
                    pluginEditor->setScaleFactor (scale);
        });
    }

    // The window must be stored before noteNewest: trim drops entries whose window is null or
    // hidden, and would otherwise drop this one.
    windows[(size_t) entry] = std::move (window);
    noteNewest (entry);

    if (onWindowOpened != nullptr)
        onWindowOpened (*windows[(size_t) entry]);

    return true;
}

void PluginWindows::closeEntry (int entry)
{
    if (entry < 0 || entry >= numEntries)
        return;

    // Moving the window out empties its table entry at once. The window is deleted at the end of
    // this block, after it has been hidden.
    if (auto window = std::move (windows[(size_t) entry]))
    {
        window->onClose = nullptr;
        window->setVisible (false);
        // The plug-in's editor goes with the window, before its instance can.
    }
}

void PluginWindows::closeAt (InsertLocationType kind, int strip, int slot)
{
    const int entry = entryIndex (kind, strip, slot);

    if (entry < 0)
        return;

    closeEntry (entry);
    // forget also removes the entry from openOrder, so the next trim does not count it.
    forget (entry);
}

void PluginWindows::closeAll()
{
    for (int entry = 0; entry < numEntries; ++entry)
        closeEntry (entry);

    // Every window has been deleted, so nothing remains to order.
    openOrder.clear();
}

ClosableWindow* PluginWindows::windowAt (InsertLocationType kind, int strip, int slot) const
{
    const int entry = entryIndex (kind, strip, slot);
    // This can be a hidden window that is still waiting for its posted reset.
    return entry >= 0 ? windows[(size_t) entry].get() : nullptr;
}

int PluginWindows::numOpen() const
{
    int count = 0;

    // A hidden window that is waiting for deletion is not counted.
    for (const auto& window : windows)
        if (window != nullptr && window->isVisible())
            ++count;

    return count;
}

void PluginWindows::forget (int entry)
{
    openOrder.erase (std::remove (openOrder.begin(), openOrder.end(), entry), openOrder.end());
}

void PluginWindows::noteNewest (int entry)
{
    // Removing the entry first keeps one occurrence of it, at the back.
    forget (entry);
    openOrder.push_back (entry);
    trim();
}

void PluginWindows::trim()
{
    // Entries whose window was removed or hidden are dropped first, so only windows that show
    // count toward the limit.
    openOrder.erase (std::remove_if (openOrder.begin(), openOrder.end(), [this] (int entry)
                     {
                         return windows[(size_t) entry] == nullptr || ! windows[(size_t) entry]->isVisible();
                     }),
                     openOrder.end());

    // Order [4, 26, 296] plus 264 gives four entries: entry 4 is closed, leaving [26, 296, 264].
    while ((int) openOrder.size() > maxOpenWindows)
    {
        const int oldest = openOrder.front();
        openOrder.pop_front();
        closeEntry (oldest);
    }
}
