#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "ui/ChannelStripComponent.h"
#include "ui/ConsoleColours.h"
#include "ui/VintageLookAndFeel.h"

/*  Draws the console's strips, bound to an engine that has played a tone on
    channels 1 and 2, into build/gallery/strips.png: a named and coloured
    channel, a routed and selected one, a stereo pair with its covered odd
    strip, and a silent channel beside them. The meters are fed the engine's
    levels as the editor's refresh does. */

namespace
{
    constexpr int stripWidth = 108, stripHeight = 1400;

    struct StripsGallery : public juce::Component
    {
        explicit StripsGallery (ConsoleProcessor& engine)
        {
            setLookAndFeel (&look);
            setOpaque (true);

            auto& model = engine.model;
            model.channels[0].name = "Vocal";
            model.channels[0].colourIndex = 2;
            model.channels[1].routeToMaster = true;
            model.channels[1].busRouteMask = 0b101;
            model.stereoLink[1] = true;
            model.channels[2].name = "Keys L";
            model.channels[3].name = "Keys R";
            model.channels[2].colourIndex = 6;

            for (int i = 0; i < 5; ++i)
            {
                auto& strip = *strips.emplace_back (std::make_unique<ChannelStripComponent>());
                addAndMakeVisible (strip);
                strip.setBounds (i * stripWidth, 0, stripWidth, stripHeight);
                strip.bindToProcessor (i, engine);
            }

            strips[1]->selected = true;
            strips[0]->setVisibleInsertSlotCount (4);
            strips[0]->setInsertSlotText (0, "Tape Echo");
            strips[0]->setInsertSlotMarker (0, 1);
            strips[0]->setArmed (true);
            strips[3]->coveredPanRowTop = strips[2]->getPanRowTop();

            for (auto& strip : strips)
            {
                const int i = strip->getChannelIndex();
                strip->refreshFromProcessor (model.channels[i], model.stereoFullLink[i / 2]);
                strip->setMeterLevel ((float) engine.meters.channelPeakL[i]);
                strip->setTrimMeterLevel ((float) engine.meters.channelTrimPeak[i]);

                for (int tick = 0; tick < 60; ++tick)
                {
                    strip->faderMeter.timerCallback();
                    strip->trimMeter.timerCallback();
                }
            }

            setSize (stripWidth * (int) strips.size(), stripHeight);
        }

        ~StripsGallery() override
        {
            strips.clear();
            setLookAndFeel (nullptr);
        }

        void paint (juce::Graphics& g) override { g.fillAll (ConsoleColours::panel); }

        VintageLookAndFeel look;
        std::vector<std::unique_ptr<ChannelStripComponent>> strips;
    };

    /** Pixels in the area brighter than the background by a clear margin. */
    int brightPixels (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;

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
    ASSERT_GT ((float) engine->meters.channelPeakL[0], -30.0f);

    StripsGallery gallery (*engine);
    const auto image = GuiTest::snapshot (gallery);
    GuiTest::SnapshotOnFailure keep (image, "strips-gallery");

    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("strips.png")));

    // The fader meter of the playing channel stands well above the silent one's.
    const auto meterArea = [&] (int strip)
    {
        auto& s = *gallery.strips[(size_t) strip];
        return s.faderMeter.getBounds().translated (s.getX(), 0).withTrimmedTop (s.faderMeter.getHeight() / 2);
    };
    EXPECT_GT (brightPixels (image, meterArea (0)), 4 * brightPixels (image, meterArea (4)) + 20);

    // Captions: the routed channel's button reads its route, in bright text.
    EXPECT_EQ (gallery.strips[1]->routingButton.getButtonText(), "M+1+3");
    EXPECT_EQ (gallery.strips[4]->routingButton.getButtonText(), "M");
    const auto routing = [&] (int strip) { return gallery.strips[(size_t) strip]->routingButton.getBounds()
                                                      .translated (gallery.strips[(size_t) strip]->getX(), 0); };
    EXPECT_GT (brightPixels (image, routing (1)), brightPixels (image, routing (4)));

    // The coloured strip along the bottom, and the covered strip in its partner's colour.
    EXPECT_TRUE (GuiTest::pixelNear (image, 54, stripHeight - 7, stripColourPalette (2)));
    EXPECT_TRUE (GuiTest::pixelNear (image, 3 * stripWidth + 54, stripHeight - 7, stripColourPalette (6)));
    EXPECT_EQ (gallery.strips[3]->linkOverlayLabel.getText(), "STEREO LINKED\nCh 3\n(Pan independent)");
}
