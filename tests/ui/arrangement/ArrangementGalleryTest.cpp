#include "console/ConsoleSurface.h"
#include "support/AudioFileFixtures.h"
#include "support/AutomationTestRig.h"
#include "support/GuiTestSupport.h"
#include "support/TestEnvironment.h"
#include "ui/arrangement/ArrangementStrip.h"
#include "ui/panels/AutomationSectionComponent.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <cmath>

/*  Draws the automation panel and the arrangement strip, bound to a playing
    engine, into build/gallery/automation-panel.png and
    build/gallery/arrangement-strip.png so that a person can look at them:
    three passes (locked AUTO ON, RECORDING, OFF) with armed strips, and a
    song of four sections (stored, locked, selected and modified, empty)
    over the waveform of three generated files, built in the background as
    the editor builds it. */

namespace
{
    juce::File writeFile (const juce::File& folder, const juce::String& name, double seconds,
                          const std::function<double (double)>& shape)
    {
        juce::WavAudioFormat wav;
        const double rate = 48000.0;
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), rate, 1, (int) (seconds * rate), 16,
                                                  [&] (int, double frame) { return shape (frame / rate); });
    }
}

TEST (ArrangementGallery, AutomationPanelWithThreePasses)
{
    VintageLookAndFeel look;
    AutomationTestRig rig;
    auto& store = rig.store();

    store.addPass();
    store.setPassLocked (0, true);
    store.addPass();
    store.renamePass (1, "Vocal rides");
    store.setPassMode (1, 2);
    store.addPass();

    for (int i = 0; i < 6; ++i)
        store.setChannelArmed (i, true);

    store.busArmed[0].store (true);
    store.busArmed[1].store (true);
    store.masterArmed.store (true);
    rig.at (65.3, true);

    AutomationSectionComponent panel;
    panel.setLookAndFeel (&look);
    panel.setSize (AutomationSectionComponent::preferredWidth, 300);
    panel.setAutomation (ConsoleSurface (rig.console()).automation());
    panel.updateStatus();

    ASSERT_EQ (panel.getRows().size(), 3u);
    EXPECT_EQ (panel.getRows()[0]->modeButton.getButtonText(), "AUTO ON");
    EXPECT_EQ (panel.getRows()[1]->modeButton.getButtonText(), "RECORDING");
    EXPECT_EQ (panel.armSummaryLabel.getText(), "6 ch / 2 bus / M armed");

    const auto image = GuiTest::snapshot (panel);
    EXPECT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("automation-panel.png")));
    panel.setLookAndFeel (nullptr);
}

TEST (ArrangementGallery, ArrangementStripWithSectionsAndAWaveform)
{
    VintageLookAndFeel look;
    AutomationTestRig rig;
    auto& engine = rig.console();
    engine.getAudioFileFormats().registerBasicFormats();   // as the main window does

    const auto folder = TestEnvironment::freshFolder ("gallery-files");

    // A kick every half second, a swelling pad and a shorter vocal-like line.
    const auto kick = writeFile (folder, "kick.wav", 40.0, [] (double t)
    {
        const double beat = std::fmod (t, 0.5);
        return 0.9 * std::exp (-beat * 18.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * beat);
    });
    const auto pad = writeFile (folder, "pad.wav", 40.0, [] (double t)
    {
        return 0.35 * (0.5 - 0.5 * std::cos (t * 0.3)) * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t);
    });
    const auto line = writeFile (folder, "line.wav", 30.0, [] (double t)
    {
        const double phrase = std::fmod (t, 6.0) < 4.0 ? 0.6 : 0.05;
        return phrase * std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t);
    });

    ASSERT_TRUE (engine.loadChannelFile (0, kick.getFullPathName(), -1));
    ASSERT_TRUE (engine.loadChannelFile (1, pad.getFullPathName(), -1));
    ASSERT_TRUE (engine.loadChannelFile (2, line.getFullPathName(), -1));

    auto& model = engine.getArrangementModel();
    auto section = [] (const char* name, bool snapshot, bool locked = false)
    {
        ArrangementSection s;
        s.name = name;
        s.hasSnapshot = snapshot;
        s.locked = locked;
        return s;
    };
    model.replaceSections ({ 0.2, 0.45, 0.72 },
                           { section ("Intro", true), section ("Verse", true, true),
                             section ("Chorus with a long name", true), section ("Outro", false) }, 2);
    model.markSectionModified (2);   // the mix has moved away from the chorus

    ArrangementStrip strip;
    strip.setLookAndFeel (&look);
    strip.setSize (1310, 110);
    strip.setArrangement (ConsoleSurface (engine).arrangement());
    strip.playhead = 0.58;

    ArrangementOverviewBuilder builder;
    bool delivered = false;
    builder.request (ArrangementOverview::collectSources (ConsoleSurface (engine)), [&] (OverviewData&& data)
    {
        strip.setOverview (std::move (data));
        delivered = true;
    });
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return delivered; }, 20000));
    EXPECT_EQ (strip.overviewMax.size(), 7500u);   // 40 s at 48 kHz over 256 samples a point
    EXPECT_GT (*std::max_element (strip.overviewMax.begin(), strip.overviewMax.end()), 0.3f);

    const auto image = GuiTest::snapshot (strip);
    EXPECT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("arrangement-strip.png")));
    strip.setLookAndFeel (nullptr);
    folder.deleteRecursively();
}
