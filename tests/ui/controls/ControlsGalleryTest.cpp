/*
 * Builds one component holding the console's buttons, knobs bound to a playing engine's
 * parameters, faders, meters and insert slots, snapshots it to a PNG and checks knob texts and a
 * few pixels. The constructor sets the look, then each build step adds children through add(),
 * which keeps them in owned. paint draws stored captions and the menu, tooltip and alert images
 * drawn beforehand with the look, and paintOverChildren adds the small knob and slot labels. On
 * destruction the attachments are cleared and the look is unset before the members go.
 */
#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "ui/controls/BypassButton.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/ControlValueFormats.h"
#include "ui/plugins/DraggableInsertSlot.h"
#include "ui/controls/InterStageMeter.h"
#include "ui/controls/VintageGRMeter.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ui/controls/VintageRotarySlider.h"
#include "ui/controls/VintageVUMeter.h"

/*  Draws every control of the console's vocabulary, in its states, into
    build/gallery/controls.png so that a person can look at them. Knobs are
    bound to a prepared engine's parameters with their value rules, and the
    meters read the levels the engine measured while it played a tone. */

namespace
{
    using ControlValueFormats::StripKind;

    // Every caption, control and picture below is placed by hand within this 960×660 area.
    constexpr int galleryWidth = 960, galleryHeight = 660;

    // A heading: paint draws its text in the top 16 px of area and a 1 px rule at area.y + 17.
    struct Caption
    {
        juce::String text;
        juce::Rectangle<int> area;
    };

    struct ControlsGallery : public juce::Component
    {
        // The look is set before any child is added, so children without a look of their own draw
        // with the gallery's. paintPictures runs last and uses the look directly to fill its
        // images.
        explicit ControlsGallery (ConsoleProcessor& engine)
        {
            setOpaque (true);
            setLookAndFeel (&look);
            setSize (galleryWidth, galleryHeight);

            buildButtons();
            buildKnobs (engine);
            buildFaders();
            buildMeters (engine);
            buildSlots();
            paintPictures();
        }

        // Attachments go first, while the knobs they bind are still alive in owned. The look is
        // then unset so the gallery no longer points at it when the member is destroyed.
        ~ControlsGallery() override
        {
            attachments.clear();
            setLookAndFeel (nullptr);
        }

        // Only headings and pre-drawn pictures are painted here; the live controls draw over them
        // as children.
        void paint (juce::Graphics& g) override
        {
            g.fillAll (ConsoleColours::panel);

            g.setFont (juce::Font (11.0f, juce::Font::bold));

            for (const auto& caption : captions)
            {
                g.setColour (ConsoleColours::gold);
                g.drawText (caption.text, caption.area.withHeight (16), juce::Justification::centredLeft, true);
                g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0x66));
                g.fillRect (caption.area.getX(), caption.area.getY() + 17, caption.area.getWidth(), 1);
            }

            // The rule colour above carried alpha 0x66, and image drawing uses the context's
            // current opacity, so it is reset to draw the pictures solid.
            g.setOpacity (1.0f);

            for (const auto& [image, at] : pictures)
                g.drawImageAt (image, at.x, at.y);
        }

        // Takes ownership and returns a reference into the stored object; the reference is taken
        // before the move, after which component is empty. The id set here is what findChildWithID
        // and the test's findById search for.
        template <typename ComponentType>
        ComponentType& add (std::unique_ptr<ComponentType> component, juce::Rectangle<int> bounds, const juce::String& id)
        {
            auto& ref = *component;
            ref.setComponentID (id);
            addAndMakeVisible (ref);
            ref.setBounds (bounds);
            owned.push_back (std::move (component));
            return ref;
        }

        void caption (const juce::String& text, juce::Rectangle<int> area) { captions.push_back ({ text, area }); }

        void buildButtons()
        {
            caption ("BUTTONS", { 20, 10, 920, 20 });
            int x = 20;
            // Lays buttons out left to right on one row at y = 36 with a 12 px gap: widths 70 then
            // 80 put them at x = 20, then 102, then 194.
            const auto next = [&x] (int w) { auto r = juce::Rectangle<int> (x, 36, w, 26); x += w + 12; return r; };

            add (std::make_unique<juce::TextButton> ("Save"), next (70), "button");
            add (std::make_unique<juce::TextButton> ("Pressed"), next (80), "buttonDown").setState (juce::Button::buttonDown);
            add (std::make_unique<juce::TextButton> ("Disabled"), next (80), "buttonDisabled").setEnabled (false);

            auto& solo = add (std::make_unique<juce::TextButton> ("S"), next (30), "solo");
            solo.setClickingTogglesState (true);
            solo.setColour (juce::TextButton::buttonOnColourId, ConsoleColours::amber);
            solo.setToggleState (true, juce::dontSendNotification);

            add (std::make_unique<BypassButton>(), next (50), "bypassOn");
            add (std::make_unique<BypassButton>(), next (50), "bypassOff").setToggleState (true, juce::dontSendNotification);
            add (std::make_unique<juce::ToggleButton> ("Link off"), next (90), "toggleOff");
            add (std::make_unique<juce::ToggleButton> ("Link on"), next (90), "toggleOn").setToggleState (true, juce::dontSendNotification);

            auto& combo = add (std::make_unique<juce::ComboBox>(), next (130), "combo");
            // Item ids start at 1, so id 2 selects "30 ips".
            combo.addItemList ({ "15 ips", "30 ips", "7.5 ips" }, 1);
            combo.setSelectedId (2, juce::dontSendNotification);
        }

        // Each knob's id is also the engine parameter id the attachment binds to. The strip kind
        // and key choose the value rule.
        void buildKnobs (ConsoleProcessor& engine)
        {
            caption ("KNOBS  (bound to the engine, with their value rules)", { 20, 76, 920, 20 });

            struct KnobSpec { const char* id; StripKind kind; const char* key; bool automated; };
            const KnobSpec specs[] {
                { "ch0_inputTrimDb", StripKind::channel, "inputTrimDb", false },
                { "ch0_pan", StripKind::channel, "pan", true },
                { "ch0_comp", StripKind::channel, "comp", false },
                { "ch0_eq_hpf", StripKind::channel, "eq_hpf", false },
                { "ch0_eq_mid_freq", StripKind::channel, "eq_mid_freq", false },
                { "ch0_aux1", StripKind::channel, "aux1", false },
                { "bus0_eq_low_freq", StripKind::bus, "eq_low_freq", true },
                { "bus0_comp_threshold", StripKind::bus, "comp_threshold", false },
                { "bus0_comp_ratio", StripKind::bus, "comp_ratio", false },
                { "master_comp_release", StripKind::master, "master_comp_release", false },
                { "master_lim_release", StripKind::master, "master_lim_release", false },
            };

            int x = 20;

            for (const auto& spec : specs)
            {
                auto& knob = add (std::make_unique<VintageRotarySlider>(), { x, 100, 76, 92 }, spec.id);
                attachments.push_back (std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (
                    engine.getParameterState(), spec.id, knob));
                // Applied after the attachment, which installs the parameter's own text functions
                // on the slider, so the format's functions are what end up on the knob.
                ControlValueFormats::applyControlFormat (knob, ControlValueFormats::controlFormat (spec.kind, spec.key));
                // Two of the knobs, pan and the bus low frequency, are marked as automated.
                knob.automated = spec.automated;

                juce::String name (spec.key);
                // The master_ prefix is dropped from the label so it fits the 76 px width. Knobs
                // sit 84 px apart, so the eleventh starts at 860 and ends at 936.
                knobCaptions.push_back ({ name.replace ("master_", ""), { x, 194, 76, 12 } });
                x += 84;
            }
        }

        // Three faders show 0 dB, -7.3 dB with automation, and the -60 dB bottom. A mid-point skew
        // of -12 puts -12 dB halfway up the travel.
        void buildFaders()
        {
            caption ("FADERS", { 20, 214, 250, 20 });

            for (int i = 0; i < 3; ++i)
            {
                const auto x = 20 + i * 80;
                auto& fader = add (std::make_unique<juce::Slider> (juce::Slider::LinearVertical, juce::Slider::NoTextBox),
                                   { x + 10, 262, 40, 170 }, "fader" + juce::String (i));
                fader.setRange (-60.0, 12.0);
                fader.setSkewFactorFromMidPoint (-12.0);
                fader.setValue (i == 0 ? 0.0 : (i == 1 ? -7.3 : -60.0), juce::dontSendNotification);

                // The look reads this property to paint the automated cap, whose gold shade the
                // test samples later.
                if (i == 1)
                    fader.getProperties().set (VintageLookAndFeel::hasAutomationProperty, true);

                auto& readout = add (std::make_unique<juce::Label>(), { x, 240, 60, 16 }, "readout" + juce::String (i));
                readout.setJustificationType (juce::Justification::centred);
                readout.setFont (juce::Font (11.0f, juce::Font::bold));
                // The readout shows the fader's value through the same rule the fader text uses,
                // so the bottom reads "-60.0".
                readout.setText (ControlValueFormats::formatFaderReadout (fader.getValue()), juce::dontSendNotification);
            }
        }

        void buildMeters (ConsoleProcessor& engine)
        {
            caption ("METERS  (levels the engine measured)", { 290, 214, 650, 20 });
            const auto& m = engine.getMeterSnapshot();
            // Every engine level is limited to -60..6 dB before a meter gets it.
            const auto clampLevel = [] (float db) { return juce::jlimit (-60.0f, 6.0f, db); };

            auto& trim = add (std::make_unique<InterStageMeter> (false), { 300, 240, 8, 190 }, "trimMeter");
            trim.target[0] = clampLevel (m.channelTrimPeak[0]);

            auto& fader = add (std::make_unique<InterStageMeter> (true), { 316, 240, 10, 190 }, "faderMeter");
            fader.target[0] = clampLevel (m.channelPeakL[0]);
            fader.target[1] = clampLevel (m.channelPeakR[1]);

            auto& hot = add (std::make_unique<InterStageMeter> (true), { 334, 240, 10, 190 }, "hotMeter");
            // Fixed levels rather than measured ones: 6 dB is the top of the clamp range.
            hot.target[0] = 6.0f;
            hot.target[1] = -3.0f;

            // 150 wide by 10 high, so this meter lies horizontally under the vertical ones.
            auto& busMeter = add (std::make_unique<InterStageMeter> (true), { 360, 240, 150, 10 }, "busMeter");
            busMeter.target[0] = clampLevel (m.masterPeakL);
            busMeter.target[1] = clampLevel (m.masterPeakR);

            const float reductions[] { 0.0f, 7.3f, 15.0f };

            for (int i = 0; i < 3; ++i)
            {
                auto& gr = add (std::make_unique<VintageGRMeter>(), { 360, 262 + i * 58, 200, 54 }, "gr" + juce::String (i));
                gr.target = reductions[i];
            }

            const auto vu = [&] (int x, const char* label, float level, bool rms, int lamp, const juce::String& id)
            {
                auto& meter = add (std::make_unique<VintageVUMeter>(), { x, 240, 30, 190 }, id);
                meter.label = label;
                meter.rmsMode = rms;
                meter.target = clampLevel (level);
                // Only vuPeakL gets a non-zero lamp count (1000); the test samples a red pixel
                // near the top of that meter.
                meter.peakLampTicks = lamp;
            };

            vu (580, "L", m.masterPeakL, false, 1000, "vuPeakL");
            vu (616, "R", m.masterPeakR, false, 0, "vuPeakR");
            vu (660, "L", m.masterRmsL, true, 0, "vuRmsL");
            vu (696, "R", m.masterRmsR, true, 0, "vuRmsR");
            // -70 lies below the clamp, so this meter is given -60.
            vu (740, "", -70.0f, false, 0, "vuSilent");

            // Let every meter settle on what it was given.
            for (int tick = 0; tick < 120; ++tick)
                for (auto* child : getChildren())
                {
                    // Calling the timer callbacks directly, 120 times, moves each meter's shown
                    // value toward its target without waiting on real timers. The dynamic_cast
                    // tests choose which kind each child is.
                    if (auto* bars = dynamic_cast<InterStageMeter*> (child))   bars->timerCallback();
                    if (auto* gr = dynamic_cast<VintageGRMeter*> (child))      gr->timerCallback();
                    if (auto* level = dynamic_cast<VintageVUMeter*> (child))   level->timerCallback();
                }
        }

        void buildSlots()
        {
            caption ("INSERT SLOTS", { 20, 446, 430, 20 });

            struct SlotSpec { const char* text; bool loaded; int marker; bool bypassed; bool highlight; };
            const SlotSpec specs[] {
                { "-", false, 0, false, false },          { "Tape Echo", true, 0, false, false },
                { "Plate Verb", true, 1, false, false },  { "Bus Glue", true, 2, false, false },
                { "De-Esser", true, 0, true, false },     { "-", false, 0, false, true },
            };

            int y = 472;

            for (int i = 0; i < 6; ++i)
            {
                const auto& spec = specs[i];
                // Six slots 28 px apart from y = 472, so the last starts at 612.
                auto& slot = add (std::make_unique<DraggableInsertSlot>(), { 20, y + i * 28, 140, 24 },
                                  "slot" + juce::String (i));
                slot.setButtonText (spec.text);
                slot.hasPlugin = spec.loaded;
                slot.marker = spec.marker;
                // Bypassed slots get a translucent red, loaded ones the control grey the test
                // samples on slot1, and empty ones the dark well.
                slot.setColour (juce::TextButton::buttonColourId,
                                spec.bypassed ? ConsoleColours::red.withAlpha ((juce::uint8) 0x8C)
                                              : (spec.loaded ? ConsoleColours::control : ConsoleColours::well));
                slot.setColour (juce::TextButton::textColourOffId, spec.loaded ? ConsoleColours::text : ConsoleColours::textDim);

                if (spec.highlight)
                    slot.itemDragEnter ({ juce::var ("INSERT:0:0:1"), nullptr, {} });
            }

            // Labels follow the spec order. Their areas stay empty because paintOverChildren
            // places each one beside the slot with the matching id.
            for (int i = 0; i < 6; ++i)
                slotCaptions.push_back ({ juce::StringArray { "empty", "loaded", "recorded moves", "locked pass",
                                                              "bypassed", "drop target" }[i], {} });
        }

        // The menu, tooltip and alert are drawn into images by calling the look directly, not by
        // opening live windows.
        void paintPictures()
        {
            caption ("MENU, TOOLTIP, ALERT", { 330, 446, 610, 20 });

            // A popup menu: plain, highlighted, ticked, disabled (under the mouse) and a separator.
            juce::Image menu (juce::Image::ARGB, 170, 134, true);
            {
                juce::Graphics g (menu);
                look.drawPopupMenuBackground (g, 170, 134);
                // The flags after the area are separator, active, highlighted, ticked and submenu.
                // The rows show plain, highlighted, ticked, a separator, an inactive highlighted
                // and ticked item, and an inactive item.
                look.drawPopupMenuItem (g, { 0, 4, 170, 24 }, false, true, false, false, false, "Load Plug-in...", {}, nullptr, nullptr);
                look.drawPopupMenuItem (g, { 0, 28, 170, 24 }, false, true, true, false, false, "Bypass", {}, nullptr, nullptr);
                look.drawPopupMenuItem (g, { 0, 52, 170, 24 }, false, true, false, true, false, "Show Editor", {}, nullptr, nullptr);
                look.drawPopupMenuItem (g, { 0, 76, 170, 10 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
                look.drawPopupMenuItem (g, { 0, 86, 170, 24 }, false, false, true, true, false, "Remove (locked)", {}, nullptr, nullptr);
                look.drawPopupMenuItem (g, { 0, 110, 170, 20 }, false, false, false, false, false, "Scan first", {}, nullptr, nullptr);
            }
            pictures.push_back ({ menu, { 330, 472 } });

            juce::Image tip (juce::Image::ARGB, 150, 24, true);
            {
                juce::Graphics g (tip);
                look.drawTooltip (g, "Drag to move, Alt to copy", 150, 24);
            }
            pictures.push_back ({ tip, { 330, 616 } });

            // createAlertWindow hands ownership to the caller; the unique_ptr deletes the window
            // when this method returns.
            std::unique_ptr<juce::AlertWindow> alert (look.createAlertWindow (
                "Load Error", "The session file could not be read.", "OK", {}, {},
                juce::MessageBoxIconType::NoIcon, 1, nullptr));
            // The look is set on the window only for the snapshot and removed before the window is
            // deleted.
            alert->setLookAndFeel (&look);
            pictures.push_back ({ alert->createComponentSnapshot (alert->getLocalBounds()), { 520, 472 } });
            alert->setLookAndFeel (nullptr);
        }

        void paintOverChildren (juce::Graphics& g) override
        {
            g.setColour (ConsoleColours::textDim);
            g.setFont (juce::Font (9.5f));

            for (const auto& c : knobCaptions)
                g.drawText (c.text, c.area, juce::Justification::centred, true);

            for (int i = 0; i < (int) slotCaptions.size(); ++i)
            {
                // Each slot is found by the id given in buildSlots; its label sits 8 px to the
                // right of the slot and is 110 px wide.
                auto* slot = findChildWithID ("slot" + juce::String (i));
                g.drawText (slotCaptions[(size_t) i].text, slot->getBounds().withX (slot->getRight() + 8).withWidth (110),
                            juce::Justification::centredLeft, true);
            }
        }

        // Declared first, so it is destroyed last, after every owned child.
        VintageLookAndFeel look;
        // Holds every child added through add(); the children live as long as the gallery.
        std::vector<std::unique_ptr<juce::Component>> owned;
        std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> attachments;
        std::vector<Caption> captions, knobCaptions, slotCaptions;
        // Pre-drawn images paired with their top-left position in the gallery.
        std::vector<std::pair<juce::Image, juce::Point<int>>> pictures;
    };

}

TEST (ControlsGallery, DrawsEveryControlIntoOnePicture)
{
    // The engine has played a tone, so its meter snapshot holds levels; the assert makes sure the
    // left master peak is above the -60 floor.
    auto engine = EngineTestHelpers::playingEngine();
    ASSERT_GT ((float) engine->getMeterSnapshot().masterPeakL, -60.0f);

    ControlsGallery gallery (*engine);
    const auto image = GuiTest::snapshot (gallery);
    GuiTest::SnapshotOnFailure keep (image, "gallery");

    const auto file = GuiTest::galleryFolder().getChildFile ("controls.png");
    ASSERT_TRUE (GuiTest::writePng (image, file));
    EXPECT_TRUE (file.existsAsFile());

    // The knobs show their parameters through the value rules.
    const auto knobText = [&] (const char* id) { return GuiTest::findById<juce::Slider> (gallery, id)->getTextFromValue (
                                                     GuiTest::findById<juce::Slider> (gallery, id)->getValue()); };
    // The texts come from the engine's parameter values passed through each knob's rule: pan with
    // a leading minus for left, compression as a percent, the high-pass filter as a step, the aux
    // send in dB, bus low frequency in Hz, and ratio as a step.
    EXPECT_EQ (knobText ("ch0_pan"), "-30");
    EXPECT_EQ (knobText ("ch0_comp"), "42%");
    EXPECT_EQ (knobText ("ch0_eq_hpf"), "50 Hz");
    EXPECT_EQ (knobText ("ch0_aux1"), "-12.5 dB");
    EXPECT_EQ (knobText ("bus0_eq_low_freq"), "220 Hz");
    EXPECT_EQ (knobText ("bus0_comp_ratio"), "10:1");

    // A few pixels: the background, the gold cap of the automated fader, a loaded slot, the lit peak lamp.
    EXPECT_TRUE (GuiTest::pixelNear (image, 5, 5, ConsoleColours::panel, 1));

    auto* automatedFader = GuiTest::findById<juce::Slider> (gallery, "fader1");
    // The cap's top sits 8 px above the slider position of -7.3. A pixel 3 px down should be near
    // 0xFFB08C51, the gold darkened by 0.2 as ConsoleColoursTest checks, brightened by 0.12,
    // within 12.
    const auto capTop = automatedFader->getY() + (int) automatedFader->getPositionOfValue (-7.3) - 8;
    EXPECT_TRUE (GuiTest::pixelNear (image, automatedFader->getBounds().getCentreX(), capTop + 3,
                                     juce::Colour (0xFFB08C51).brighter (0.12f), 12));

    auto* slot = GuiTest::findById (gallery, "slot1");
    // A loaded slot is filled with the control grey; the pixel is taken 6 px in from its left
    // edge.
    EXPECT_TRUE (GuiTest::pixelNear (image, slot->getX() + 6, slot->getBounds().getCentreY(), ConsoleColours::control, 8));

    auto* lamp = GuiTest::findById (gallery, "vuPeakL");
    // With a tolerance of 40, a pixel 4 px from the meter's top must be near red, which only the
    // lit lamp gives.
    EXPECT_TRUE (GuiTest::pixelNear (image, lamp->getBounds().getCentreX(), lamp->getY() + 4, juce::Colour (0xFFDD3333), 40));
}
