/*
 * Builds galleries of the console's channel strips, bus section, aux, master and focus panels, and
 * the tape panel. Each gallery is bound to an engine from EngineTestHelpers::playingEngine and
 * saved as a PNG in the gallery folder. Each gallery component installs a VintageLookAndFeel,
 * feeds its meters levels from the engine's meter snapshot or fixed values, and calls the meter
 * timers by hand so the drawn meters have moved before the snapshot. Its destructor detaches the
 * look-and-feel. The tests then check captions, toggle states and pixels, comparing lit and dark
 * regions with brightPixels.
 */
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "ui/strips/BusSectionComponent.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/panels/FocusPanelComponent.h"
#include "ui/panels/TapeMachinePanelComponent.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

/*  Draws the console's strips, bound to an engine that has played a tone on
    channels 1 and 2, into build/gallery/strips.png: a named and coloured
    channel, a routed and selected one, a fully linked stereo pair with its
    covered odd strip, a pair that shares only its inserts, and a silent
    channel beside them. The meters are fed the engine's
    levels as the editor's refresh does. */

namespace
{
    // Strips sit side by side at x = i * 108, so x = 54 is the middle of strip 1 and 3 * 108 + 54
    // = 378 the middle of strip 4, the points the colour checks probe.
    constexpr int stripWidth = 108, stripHeight = 1400;

    struct StripsGallery : public juce::Component
    {
        explicit StripsGallery (ConsoleProcessor& engine)
        {
            setLookAndFeel (&look);
            setOpaque (true);

            // The model is edited before any strip is bound, so binding and the refresh below
            // already see these names, colours, routes and links.
            auto& model = engine.getConsoleModel();
            model.channels[0].name = "Vocal";
            model.channels[0].colourIndex = 2;
            // 0b101 sets bits 0 and 2, which the test expects the routing button to caption as
            // "M+1+3".
            model.channels[1].route.set (true, 0b101);
            model.stereoLink[1] = true;        // Ch 3 and 4: one stereo channel
            model.stereoFullLink[1] = true;
            model.channels[2].name = "Keys L";
            model.channels[3].name = "Keys R";
            model.channels[2].colourIndex = 6;
            model.stereoLink[2] = true;        // Ch 5 and 6: inserts shared only
            model.channels[4].name = "Gtr L";
            model.channels[5].name = "Gtr R";
            model.channels[4].colourIndex = 3;

            // Seven strips: channel 1, the routed channel 2, the two linked pairs, and channel 7
            // left silent as the dark reference for the meter checks.
            for (int i = 0; i < 7; ++i)
            {
                auto& strip = *strips.emplace_back (std::make_unique<ChannelStripComponent>());
                addAndMakeVisible (strip);
                strip.setBounds (i * stripWidth, 0, stripWidth, stripHeight);
                strip.bindToProcessor (i, engine);
            }

            strips[1]->selected = true;
            strips[0]->setVisibleInsertSlotCount (4);
            strips[0]->setInsertSlotMarker (0, 1);
            strips[0]->setArmed (true);
            // The covered strip takes its partner's pan-row position; the overlay text checked
            // later says its pan stays independent.
            strips[3]->coveredPanRowTop = strips[2]->getPanRowTop();

            for (auto& strip : strips)
            {
                const int i = strip->getChannelIndex();
                // i / 2 picks the pair's link flag, e.g. channel index 5 reads stereoLink[2], the
                // insert-only link set above.
                strip->refreshFromProcessor (model.channels[i], model.stereoLink[i / 2]);
                // Meter levels come from the engine's snapshot after the tone played, not from
                // fixed numbers, so the drawn meters depend on the audio path.
                strip->setMeterLevel ((float) engine.getMeterSnapshot().channelPeakL[i]);
                strip->setTrimMeterLevel ((float) engine.getMeterSnapshot().channelTrimPeak[i]);

                // Sixty manual timer calls move each meter toward its fed level. A meter that
                // never ticked could not show the brightness difference the test measures.
                for (int tick = 0; tick < 60; ++tick)
                {
                    strip->faderMeter.timerCallback();
                    strip->trimMeter.timerCallback();
                }
            }

            strips[0]->setInsertSlotText (0, "Tape Echo");   // as a hosted plug-in would caption it
            // Seven strips give a width of 7 * 108 = 756 pixels.
            setSize (stripWidth * (int) strips.size(), stripHeight);
        }

        ~StripsGallery() override
        {
            // The strips are destroyed while the look-and-feel is still installed, and only then
            // is `look` detached, before the member itself goes away.
            strips.clear();
            setLookAndFeel (nullptr);
        }

        void paint (juce::Graphics& g) override { g.fillAll (ConsoleColours::panel); }

        VintageLookAndFeel look;
        std::vector<std::unique_ptr<ChannelStripComponent>> strips;
    };

    /** The bus panel with its eight strips, bus 1 fed by the playing channels. */
    struct BusGallery : public juce::Component
    {
        explicit BusGallery (ConsoleProcessor& engine)
        {
            setLookAndFeel (&look);
            setOpaque (true);
            engine.getConsoleModel().buses[0].name = "Drums";
            engine.getConsoleModel().buses[0].colourIndex = 4;
            // Mask 1 << 0 routes bus 2 to bus 1, which the bus test expects to read as "M+1".
            engine.getConsoleModel().buses[1].route.set (true, 1 << 0);

            for (int i = 0; i < 8; ++i)
            {
                auto& strip = section.strips[(size_t) i];
                strip.bindToProcessor (i, engine);
                strip.setMeterLevels ((float) engine.getMeterSnapshot().busPeakL[i], (float) engine.getMeterSnapshot().busPeakR[i]);
                // Only bus 1 gets a gain-reduction target, of 6, so one reduction meter is drawn
                // moving and the other seven stay at zero.
                strip.grMeter.target = i == 0 ? 6.0f : 0.0f;

                for (int tick = 0; tick < 60; ++tick)
                {
                    strip.meter.timerCallback();
                    strip.grMeter.timerCallback();
                }
            }

            section.setSelectedBus (1);
            section.refreshFromProcessor (engine.getConsoleModel());
            addAndMakeVisible (section);
            // The section fills the whole gallery, so its coordinates are the image's coordinates,
            // which the bus test relies on.
            setSize (BusSectionComponent::contentWidth + 10, 1310 + 30);
            section.setBounds (getLocalBounds());
        }

        ~BusGallery() override { setLookAndFeel (nullptr); }

        void paint (juce::Graphics& g) override { g.fillAll (ConsoleColours::panel); }

        VintageLookAndFeel look;
        BusSectionComponent section;
    };

    /** Pixels in the area brighter than the background by a clear margin. */
    int brightPixels (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;

        // Scans every pixel of the area, counting those with HSB brightness above 0.5; an empty
        // area gives 0.
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                    ++count;

        return count;
    }
}

TEST (StripsGallery, DrawsChannelStripsBoundToAPlayingEngine)
{
    auto engine = EngineTestHelpers::playingEngine();
    // Fails early if the engine's tone never reached channel 1's meter, instead of later as an
    // unclear pixel count.
    ASSERT_GT ((float) engine->getMeterSnapshot().channelPeakL[0], -30.0f);

    StripsGallery gallery (*engine);
    const auto image = GuiTest::snapshot (gallery);
    GuiTest::SnapshotOnFailure keep (image, "strips-gallery");

    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("strips.png")));

    // The fader meter of the playing channel stands well above the silent one's.
    const auto meterArea = [&] (int strip)
    {
        auto& s = *gallery.strips[(size_t) strip];
        // Meter bounds are in strip coordinates. Shifting by the strip's x converts them to
        // gallery coordinates, since every strip sits at y = 0. Only the lower half is kept.
        return s.faderMeter.getBounds().translated (s.getX(), 0).withTrimmedTop (s.faderMeter.getHeight() / 2);
    };
    // With the silent strip at, say, 10 bright pixels, the playing one needs more than 4 * 10 + 20
    // = 60.
    EXPECT_GT (brightPixels (image, meterArea (0)), 4 * brightPixels (image, meterArea (6)) + 20);

    // Captions: the routed channel's button reads its route, in bright text.
    EXPECT_EQ (gallery.strips[1]->routingButton.getButtonText(), "M+1+3");
    EXPECT_EQ (gallery.strips[6]->routingButton.getButtonText(), "M");
    const auto routing = [&] (int strip) { return gallery.strips[(size_t) strip]->routingButton.getBounds()
                                                      .translated (gallery.strips[(size_t) strip]->getX(), 0); };
    EXPECT_GT (brightPixels (image, routing (1)), brightPixels (image, routing (6)));

    // The coloured strip along the bottom, and the covered strip in its partner's colour.
    EXPECT_TRUE (GuiTest::pixelNear (image, 54, stripHeight - 7, stripColourPalette (2)));
    // Strip 4 is the covered half of the pair and is expected in colour 6, which was set only on
    // channel 3.
    EXPECT_TRUE (GuiTest::pixelNear (image, 3 * stripWidth + 54, stripHeight - 7, stripColourPalette (6)));
    EXPECT_EQ (gallery.strips[3]->linkOverlayLabel.getText(), "STEREO LINKED\nCh 3\n(Pan independent)");

    // The insert-linked pair: both strips keep their own controls, the odd
    // one's inserts are those of its partner, both wear the partner's colour.
    EXPECT_FALSE (gallery.strips[5]->isCoveredByStereoPartner());
    EXPECT_TRUE (gallery.strips[5]->fader.isVisible());
    EXPECT_EQ (gallery.strips[5]->linkOverlayLabel.getText(), "INSERTS\nLINKED TO\nCh 5");
    EXPECT_TRUE (gallery.strips[4]->linkInsertsButton.getToggleState());
    EXPECT_FALSE (gallery.strips[4]->stereoLinkButton.getToggleState());
    // Strip 6, at x = 5 * 108 + 54 = 594, wears colour 3, set only on its partner channel 5.
    EXPECT_TRUE (GuiTest::pixelNear (image, 5 * stripWidth + 54, stripHeight - 7, stripColourPalette (3)));
}

TEST (StripsGallery, DrawsTheBusSectionBoundToAPlayingEngine)
{
    auto engine = EngineTestHelpers::playingEngine();

    // Route channels 1 and 2 to bus 1 and play on, so that the bus meters move.
    for (int ch : { 0, 1 })
        engine->getConsoleModel().channels[ch].route.setBusMask (1);

    juce::int64 samplesSent = 0;
    // Twenty blocks of 512 frames, 10240 in all, pass the routed tone through processBlock so bus
    // 1's peak rises.
    for (int block = 0; block < 20; ++block)
    {
        auto buffer = EngineTestHelpers::toneBlock (8, 512, { 0, 1 }, 0.5f, samplesSent);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);
    }

    ASSERT_GT ((float) engine->getMeterSnapshot().busPeakL[0], -40.0f);

    BusGallery gallery (*engine);
    const auto image = GuiTest::snapshot (gallery);
    GuiTest::SnapshotOnFailure keep (image, "bus-gallery");
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("bus-section.png")));

    auto& section = gallery.section;
    const auto meterArea = [&] (int bus)
    {
        auto& strip = section.strips[(size_t) bus];
        // getLocalArea converts the meter's bounds from strip to section coordinates. These equal
        // image coordinates because the section fills the gallery.
        return section.getLocalArea (&strip, strip.meter.getBounds());
    };
    EXPECT_GT (brightPixels (image, meterArea (0)), brightPixels (image, meterArea (7)) + 20);
    EXPECT_EQ (section.strips[0].nameLabel.getText(), "Drums");
    EXPECT_EQ (section.strips[1].routingButton.getButtonText(), "M+1");
    EXPECT_TRUE (GuiTest::pixelNear (image, section.getLocalArea (&section.strips[0], section.strips[0].getColourStripBounds()).getCentreX(),
                                     section.getLocalArea (&section.strips[0], section.strips[0].getColourStripBounds()).getCentreY(),
                                     stripColourPalette (4)));
}

namespace
{
    /** The aux section, the master section and the focus panel with each kind
        side by side, all bound to one playing engine. */
    struct PanelsGallery : public juce::Component
    {
        explicit PanelsGallery (ConsoleProcessor& engine)
        {
            setLookAndFeel (&look);
            setOpaque (true);

            // Layout from left: aux 0 to 200, master 200 to 350, then the focus panels, each 296
            // wide and placed every 300 pixels.
            aux.setBounds (0, 0, 200, 900);
            for (auto& strip : aux.returns)
            {
                strip.bindToProcessor (engine);
                // The return meters get fixed levels rather than engine values, so they are drawn
                // lit whatever the returns carry.
                strip.setMeterLevels (-3.0f, -0.05f);
                for (int tick = 0; tick < 60; ++tick) { strip.leftMeter.timerCallback(); strip.rightMeter.timerCallback(); }
            }
            addAndMakeVisible (aux);

            master.bindToProcessor (engine);
            master.setBounds (200, 0, 150, 1700);
            master.setMeterLevels ((float) engine.getMeterSnapshot().masterPeakL, (float) engine.getMeterSnapshot().masterPeakR);
            master.compGrMeter.target = 4.0f;
            for (int tick = 0; tick < 60; ++tick)
            {
                master.leftVu.timerCallback();
                master.rightVu.timerCallback();
                master.compGrMeter.timerCallback();
            }
            addAndMakeVisible (master);

            int x = 350;
            // One focus panel per kind, each showing strip index 0, so all four layouts appear
            // side by side.
            for (auto [kind, index] : { std::pair { FocusPanelComponent::channel, 0 }, std::pair { FocusPanelComponent::bus, 0 },
                                        std::pair { FocusPanelComponent::auxReturn, 0 }, std::pair { FocusPanelComponent::master, 0 } })
            {
                auto& panel = *focus.emplace_back (std::make_unique<FocusPanelComponent>());
                panel.setProcessor (engine);
                panel.setBounds (x, 0, 296, 1700);
                panel.showStrip (kind, index);
                panel.refreshFromProcessor();
                addAndMakeVisible (panel);
                x += 300;
            }

            // Four panels leave x at 350 + 4 * 300 = 1550, the gallery's width.
            setSize (x, 1700);
        }

        ~PanelsGallery() override
        {
            focus.clear();
            setLookAndFeel (nullptr);
        }

        void paint (juce::Graphics& g) override { g.fillAll (ConsoleColours::panel.darker (0.3f)); }

        VintageLookAndFeel look;
        AuxSectionComponent aux;
        MasterSectionComponent master;
        std::vector<std::unique_ptr<FocusPanelComponent>> focus;
    };
}

TEST (StripsGallery, DrawsTheAuxSectionMasterAndFocusPanels)
{
    auto engine = EngineTestHelpers::playingEngine();
    PanelsGallery gallery (*engine);
    const auto image = GuiTest::snapshot (gallery);
    GuiTest::SnapshotOnFailure keep (image, "panels-gallery");
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("panels.png")));

    // The master meters moved with the tone; the focused channel shows its name.
    EXPECT_GT (gallery.master.leftVu.level, -30.0f);
    EXPECT_EQ (gallery.focus[0]->channelStrip.nameLabel.getText(), engine->getChannelDisplayName (0));
}

namespace
{
    /** Plays the tone on channels 1 and 2 with the transport running, ticking
        the panel as its timer would. */
    void playIntoTape (ConsoleProcessor& engine, TapeMachinePanelComponent& panel, int ticks)
    {
        juce::int64 samplesSent = 0;

        for (int tick = 0; tick < ticks; ++tick)
        {
            // Three blocks per tick, so 40 ticks run 120 blocks of 512 frames before the snapshot.
            for (int block = 0; block < 3; ++block)
            {
                auto buffer = EngineTestHelpers::toneBlock (8, 512, { 0, 1 }, 0.5f, samplesSent);
                juce::MidiBuffer midi;
                engine.processBlock (buffer, midi);
            }

            // The gallery's panel has stopped its own timer, so these calls alone advance its
            // meters and reels.
            panel.timerCallback();
        }
    }

    /** The tape panel in the console's look, bound to the engine. */
    struct TapeGallery : public juce::Component
    {
        explicit TapeGallery (ConsoleProcessor& engine) : panel (engine)
        {
            setLookAndFeel (&look);
            // The panel then advances only through playIntoTape's manual ticks, not through its
            // own timer.
            panel.stopTicking();
            setSize (TapeMachinePanelComponent::preferredWidth, TapeMachinePanelComponent::preferredHeight);
            panel.setBounds (getLocalBounds());
            addAndMakeVisible (panel);
        }

        ~TapeGallery() override { setLookAndFeel (nullptr); }

        VintageLookAndFeel look;
        TapeMachinePanelComponent panel;
    };
}

TEST (StripsGallery, DrawsTheTapePanelInBothLayouts)
{
    // Each layout gets a fresh engine, so routing and tape settings from one pass never reach the
    // other.
    for (const bool buses : { false, true })
    {
        SCOPED_TRACE (buses ? "bus layout" : "channel layout");
        auto engine = EngineTestHelpers::playingEngine();
        engine->getTapeDeck().unit.setSerial (0x7A9E5E41A1B0B0A5ull);
        // The model's tape serial is copied from the deck after setting it, so the two hold the
        // same value.
        engine->getConsoleModel().tapeSystem.serial = engine->getTapeDeck().unit.serial;

        if (buses)
        {
            engine->getConsoleModel().channels[0].route.setBusMask (1);
            engine->getConsoleModel().channels[1].route.setBusMask (1);
            engine->getConsoleModel().buses[0].name = "Drums";
            engine->setBusToTape (true);
        }
        else
        {
            // Channel-to-tape reports success; the test stops here if it is refused.
            ASSERT_TRUE (engine->setChannelToTape (true));
        }

        engine->setStandaloneHost (true);   // the transport runs with the blocks
        startTransport (engine->getTransport());
        TapeGallery gallery (*engine);
        auto& panel = gallery.panel;
        playIntoTape (*engine, panel, 40);
        // The panel must have chosen the layout matching the engine's mode, or the column geometry
        // below would probe the wrong places.
        ASSERT_EQ (panel.busLayout, buses);

        const auto image = GuiTest::snapshot (gallery);
        GuiTest::SnapshotOnFailure keep (image, buses ? "tape-buses" : "tape-channels");
        ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile (buses ? "tape-panel-buses.png"
                                                                                                  : "tape-panel-channels.png")));

        // The meters of the tracks carrying the tone are lit; a silent track's are dark.
        const auto layout = TapeMachinePanelComponent::computeLayout (gallery.getWidth(), gallery.getHeight(), 0, 0, false, buses);
        const auto column = [&] (int track)
        {
            // Bus layout places pairs 99 pixels apart and tracks 48 apart within a pair; channel
            // layout steps 49.5 pixels per track. Track 12 lands at x0 + 596 in both: 99 * 6 and
            // 49.5 * 12 are both 594.
            return buses ? juce::Rectangle<int> (layout.x0 + 2 + 99 * (track / 2) + (track % 2) * 48, layout.meterBlock.getY(), 45, layout.meterBlock.getHeight())
                         : juce::Rectangle<int> (layout.x0 + 2 + (int) (49.5f * (float) track), layout.meterBlock.getY(), 45, layout.meterBlock.getHeight());
        };
        EXPECT_GT (brightPixels (image, column (0)), brightPixels (image, column (12)) + 100);
        // Track 13 carries no tone in either layout, so its column must have no bright pixel at
        // all.
        EXPECT_EQ (brightPixels (image, column (12)), 0);

        // The output meter moved, the reels turned, the switch shows the tape on.
        EXPECT_GT (brightPixels (image, layout.outputMeter), 100);
        EXPECT_GT (panel.reelAngleLeft, 0.0f);
        EXPECT_TRUE (panel.tapeOnButton.getToggleState());
        const auto button = panel.tapeOnButton.getBounds();
        // The pixel six pixels into the tape-on button, at its vertical centre, must match the
        // given colour within a tolerance of 40.
        EXPECT_TRUE (GuiTest::pixelNear (image, button.getX() + 6, button.getCentreY(), juce::Colour (0xFF8B4513), 40));

        // The header names the mode: green CHANNELS or amber BUSES.
        const juce::Rectangle<int> tag (layout.x0 + 160, 10, 60, 16);
        int tagged = 0;
        for (int y = tag.getY(); y < tag.getBottom(); ++y)
            for (int x = tag.getX(); x < tag.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Each matching pixel adds 1. The bus mode counts red above 150 with blue under
                // 90; the channel mode counts green above 150 with red under 120.
                tagged += buses ? (c.getRed() > 150 && c.getBlue() < 90) : (c.getGreen() > 150 && c.getRed() < 120);
            }
        EXPECT_GT (tagged, 20);
    }
}
