#include "console/ConsoleProcessor.h"
#include "support/GuiTestSupport.h"
#include "support/Watchdog.h"
#include "ui/controls/ControlValueFormats.h"
#include "ui/panels/FocusPanelComponent.h"
#include "ui/panels/TapeMachinePanelComponent.h"
#include "ui/panels/TransportBarComponent.h"
#include "engine/StandalonePlayHead.h"
#include "ui/strips/AuxReturnStripComponent.h"
#include "ui/strips/BusStripComponent.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/strips/MasterSectionComponent.h"

#include <cmath>

/*  Every control whose text box can be typed into, on every strip kind, the
    focus panel showing each of them and the tape panel, bound to a real
    engine (never on screen), takes hostile text by one rule: "nan" leaves the
    control and its parameter where they were, plus infinity (however it is
    written) gives the maximum, minus infinity the minimum, and any other
    text a finite value inside the range. The text is typed into the
    control's own text box, as the user's Return hands it over. The typed
    fields that are no knobs (the transport's tempo) take the same texts by
    the same rule. */

namespace
{
    enum class Expect { unchanged, maximum, minimum, inRange };

    struct Hostile
    {
        juce::String text;
        Expect expect;
    };

    std::vector<Hostile> hostileTexts()
    {
        return {
            { "nan", Expect::unchanged },        { "NaN", Expect::unchanged },        { "-nan", Expect::unchanged },
            { "  nan  ", Expect::unchanged },    { "nan dB", Expect::unchanged },     { "nan%", Expect::unchanged },
            { "nank", Expect::unchanged },       { "nan-", Expect::unchanged },
            { "inf", Expect::maximum },          { "INF", Expect::maximum },          { "+inf", Expect::maximum },
            { "Infinity", Expect::maximum },     { "1e999", Expect::maximum },        { "inf dB", Expect::maximum },
            { "inf%", Expect::maximum },         { juce::String::repeatedString ("9", 400), Expect::maximum },
            { "-inf", Expect::minimum },         { "-Infinity", Expect::minimum },    { "-1e999", Expect::minimum },
            { "-inf dB", Expect::minimum },      { "-inf%", Expect::minimum },
            { "", Expect::inRange },             { "abc", Expect::inRange },          { "-", Expect::inRange },
            { "--", Expect::inRange },           { ".", Expect::inRange },            { "1e", Expect::inRange },
            { "1e-999", Expect::inRange },       { "0x7fffffff", Expect::inRange },   { "Off", Expect::inRange },
            { "k", Expect::inRange },            { "Hz", Expect::inRange },           { juce::String::fromUTF8 ("\xc2\xbd"), Expect::inRange },
            { juce::String::repeatedString ("1", 10000), Expect::maximum },
        };
    }

    void collectTypeable (juce::Component& root, std::vector<juce::Slider*>& sliders)
    {
        for (auto* child : root.getChildren())
        {
            if (auto* slider = dynamic_cast<juce::Slider*> (child))
                if (slider->isTextBoxEditable() && slider->getTextBoxPosition() != juce::Slider::NoTextBox)
                    sliders.push_back (slider);

            collectTypeable (*child, sliders);
        }
    }

    juce::Label* valueBoxOf (juce::Slider& slider)
    {
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }

    /** The control's parameter identifier, or its component ID when it has none. */
    juce::String nameOf (juce::Slider& slider, juce::String& parameterId)
    {
        parameterId = {};

        if (auto* strip = slider.findParentComponentOfClass<StripComponentBase>())
            parameterId = strip->parameterIdOf (&slider);

        return parameterId.isNotEmpty() ? parameterId : slider.getComponentID();
    }

    /** Types every hostile text into every typeable control below `root`;
        returns how many controls it typed into. */
    int typeIntoEveryControl (ConsoleProcessor& engine, juce::Component& root, const juce::String& where)
    {
        std::vector<juce::Slider*> sliders;
        collectTypeable (root, sliders);

        for (auto* slider : sliders)
        {
            juce::String parameterId;
            const auto name = where + " " + nameOf (*slider, parameterId);
            auto* parameter = parameterId.isNotEmpty() ? engine.getParameterState().getParameter (parameterId) : nullptr;
            auto* box = valueBoxOf (*slider);
            const auto minimum = slider->getMinimum(), maximum = slider->getMaximum();
            const auto tolerance = 1.0e-4 * (maximum - minimum);

            if (box == nullptr)
            {
                ADD_FAILURE() << name << " has no text box";
                continue;
            }

            for (const auto& hostile : hostileTexts())
            {
                const auto label = name + " typed \"" + hostile.text.substring (0, 20) + "\"";
                slider->setValue (minimum + 0.37 * (maximum - minimum), juce::sendNotificationSync);
                const auto before = slider->getValue();

                // What the control makes of the text, before it is applied:
                // a value that is no number would never let the slider settle.
                const auto taken = slider->getValueFromText (hostile.text);
                const auto expected = hostile.expect == Expect::unchanged ? before
                                    : hostile.expect == Expect::maximum   ? maximum
                                    : hostile.expect == Expect::minimum   ? minimum
                                                                          : taken;

                if (! (std::isfinite (taken) && taken >= minimum && taken <= maximum && std::abs (taken - expected) <= tolerance))
                {
                    ADD_FAILURE() << label << " gives " << taken << ", range " << minimum << ".." << maximum << ", was " << before;
                    continue;
                }

                // Typed for real: the text box hands the text over as Return does.
                box->setText (hostile.text, juce::sendNotificationSync);
                const auto after = slider->getValue();
                EXPECT_TRUE (std::isfinite (after) && after >= minimum && after <= maximum) << label << ": " << after;

                if (hostile.expect != Expect::inRange)
                {
                    EXPECT_NEAR (after, expected, tolerance) << label;
                }

                if (parameter != nullptr)
                {
                    const auto real = parameter->convertFrom0to1 (parameter->getValue());
                    EXPECT_TRUE (std::isfinite (real)) << label << ": the parameter took " << real;
                    EXPECT_NEAR (real, after, tolerance + 1.0e-5 * std::abs (after)) << label;
                }

                EXPECT_EQ (box->getText(), slider->getTextFromValue (after)) << label;
            }
        }

        return (int) sliders.size();
    }
}

TEST (TypedValueRule, HostileTextInEveryTypeableControlOfEveryStripKind)
{
    // A NaN that reaches a slider keeps the message thread in it for good:
    // end the process with a message rather than hang the suite.
    const Watchdog watchdog ("typing hostile text into every control", 300);

    ConsoleProcessor engine;
    engine.prepareToPlay (48000.0, 512);

    ChannelStripComponent channel;
    channel.bindToProcessor (3, engine);
    const int channelControls = typeIntoEveryControl (engine, channel, "channel");

    BusStripComponent bus;
    bus.bindToProcessor (2, engine);
    const int busControls = typeIntoEveryControl (engine, bus, "bus");

    AuxReturnStripComponent auxReturn (1);
    auxReturn.bindToProcessor (engine);
    typeIntoEveryControl (engine, auxReturn, "aux return");

    MasterSectionComponent master;
    master.bindToProcessor (engine);
    const int masterControls = typeIntoEveryControl (engine, master, "master");

    FocusPanelComponent focus;
    focus.setSize (296, 700);
    focus.setProcessor (engine);
    int focusControls = 0;

    for (const auto& [kind, index, where] : { std::tuple { (int) FocusPanelComponent::channel, 5, "focus channel" },
                                              std::tuple { (int) FocusPanelComponent::bus, 6, "focus bus" },
                                              std::tuple { (int) FocusPanelComponent::auxReturn, 0, "focus aux return" },
                                              std::tuple { (int) FocusPanelComponent::master, 0, "focus master" } })
    {
        focus.showStrip (kind, index);
        focusControls += typeIntoEveryControl (engine, focus, where);
    }

    TapeMachinePanelComponent tape (engine);
    const int tapeControls = typeIntoEveryControl (engine, tape, "tape panel");

    // Every kind has its typeable knobs: trim, pan, comp and three EQ gains
    // on a channel, pans, EQ and compressor on a bus and the master; the
    // tape panel's sixteen track drives and its output.
    EXPECT_GE (channelControls, 6);
    EXPECT_GE (busControls, 11);
    EXPECT_GE (masterControls, 14);
    EXPECT_GE (focusControls, channelControls + busControls + masterControls);
    EXPECT_EQ (tapeControls, 17);
}

TEST (TypedValueRule, HostileTextInTheTempoEntry)
{
    const Watchdog watchdog ("typing hostile text into the tempo", 60);

    ConsoleProcessor engine;
    auto& playHead = engine.getTransport();
    TransportBarComponent bar;
    bar.setSize (390, 36);
    bar.surface = ConsoleSurface (engine);
    constexpr double minimum = 20.0, maximum = 999.0, before = 133.5;

    for (const auto& hostile : hostileTexts())
    {
        const auto label = "tempo typed \"" + hostile.text.substring (0, 20) + "\"";
        playHead.bpm = before;
        bar.timerCallback();
        ASSERT_EQ (bar.bpmLabel.getText(), "133.5");

        bar.bpmLabel.setText (hostile.text, juce::sendNotificationSync);
        const auto after = playHead.bpm.load();
        EXPECT_TRUE (std::isfinite (after) && after >= minimum && after <= maximum) << label << ": " << after;

        if (hostile.expect == Expect::unchanged)
        {
            EXPECT_EQ (after, before) << label;
        }
        else if (hostile.expect == Expect::maximum)
        {
            EXPECT_EQ (after, maximum) << label;
        }
        else if (hostile.expect == Expect::minimum)
        {
            EXPECT_EQ (after, minimum) << label;
        }

        EXPECT_EQ (bar.bpmLabel.getText(), TransportText::formatTempo (after)) << label;
    }
}
