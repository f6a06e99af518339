/*
 * Opens the two alert boxes around putting the channels on tape, each asynchronous and owned by
 * the editor above the component that asked.
 */
#include "ChannelToTapeBoxes.h"

#include "ui/controls/VintageLookAndFeel.h"

namespace ChannelToTapeBoxes
{
    void showNotice (const juce::Component& from, std::function<void()> onEnable)
    {
        auto options = juce::MessageBoxOptions()
                           .withTitle ("Tape Machine")
                           .withMessage ("Channel-to-tape uses channels 17-32 for tape returns.\n\n"
                                         "If you have tracks routed to those channels, they will be temporarily\n"
                                         "replaced by tape output. Turning tape off restores normal routing.\n\n"
                                         "For more than 16 tracks, use Bus-to-Tape instead.")
                           .withButton ("Enable")
                           .withButton ("Cancel")
                           .withAssociatedComponent (findParentEditor (&from));
        // The callback is moved into the box's handler, so it lives until the box is dismissed;
        // only a result of 1, the first button "Enable", runs it, and an empty callback is
        // skipped.
        juce::AlertWindow::showAsync (options, [enable = std::move (onEnable)] (int chosen)
        {
            if (chosen == 1 && enable)
                enable();
        });
    }

    void showRefusal (const juce::Component& from)
    {
        auto options = juce::MessageBoxOptions()
                           .withTitle ("Tape Machine")
                           .withMessage ("Channels 17-32 have audio loaded, so channel-to-tape is not available.\n\n"
                                         "Route from buses instead: use the \"To Tape\" option on any bus strip.")
                           .withButton ("OK")
                           .withAssociatedComponent (findParentEditor (&from));
        // The box only informs, so no handler is passed and dismissing it does nothing.
        juce::AlertWindow::showAsync (options, nullptr);
    }
}
