/*
 * Tests of the console engine as a host sees it: each engine claims an entry in the shared
 * processorInstanceTable on construction and clears it on destruction, and running without an
 * entry is also covered. Later tests check the defaults a fresh engine starts with, its host
 * answers, and which bus layouts it accepts. Input metering is driven both through JUCE's
 * AudioProcessorPlayer and by direct processBlock calls. Further tests check the prebuilt insert
 * prefixes and lane identifiers, that hosted inserts are released before deletion at teardown, and
 * that a new run keeps the previous run's diagnostics report as a copy.
 */
#include "console/ConsoleProcessor.h"
#include "console/ConsoleSurface.h"
#include "console/DiagnosticsReport.h"
#include "support/FakePluginInstance.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <vector>

namespace
{
    // Scans the slots from 0 up to the smaller of totalCount and the ring's capacity. For example,
    // with totalCount 3 only slots 0 to 2 are looked at, so an event logged later than those is
    // never matched.
    bool hasEvent (const ConsoleProcessor& engine, uint16_t code)
    {
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                return true;

        return false;
    }

    // Counts every non-null slot of the global table, which is shared by all tests in the process.
    // Any engine left alive by an earlier test therefore shows up here.
    int liveEntries()
    {
        int count = 0;

        for (auto& entry : processorInstanceTable)
            if (entry.load() != nullptr)
                ++count;

        return count;
    }
}

TEST (ConsoleProcessorTest, EnginesClaimAndFreeInstanceEntries)
{
    // The table must be empty at the start, or the index expectations below would be off.
    ASSERT_EQ (liveEntries(), 0);

    auto first = std::make_unique<ConsoleProcessor>();
    auto second = std::make_unique<ConsoleProcessor>();
    // Indexes follow construction order here: the first engine takes slot 0 and the second takes
    // slot 1.
    EXPECT_EQ (first->getInstanceIndex(), 0);
    EXPECT_EQ (second->getInstanceIndex(), 1);
    EXPECT_EQ (processorInstanceTable[0].load(), first.get());
    EXPECT_EQ (processorInstanceTable[1].load(), second.get());

    // Destroying an engine clears only its own slot, so slot 1 still points at the second engine.
    first.reset();
    EXPECT_EQ (processorInstanceTable[0].load(), nullptr);
    EXPECT_EQ (processorInstanceTable[1].load(), second.get());

    // The freed entry is claimed again by the next engine.
    auto third = std::make_unique<ConsoleProcessor>();
    // The third engine gets slot 0, which was freed above, not slot 2.
    EXPECT_EQ (third->getInstanceIndex(), 0);

    second.reset();
    third.reset();
    EXPECT_EQ (liveEntries(), 0);
}

TEST (ConsoleProcessorTest, EngineBeyondTheTableRunsWithoutAnEntry)
{
    std::vector<std::unique_ptr<ConsoleProcessor>> engines;

    // Sixty-four engines take indexes 0 to 63, which fills every slot the table has.
    for (int i = 0; i < 64; ++i)
        engines.push_back (std::make_unique<ConsoleProcessor>());

    EXPECT_EQ (engines.back()->getInstanceIndex(), 63);

    auto extra = std::make_unique<ConsoleProcessor>();
    // With no free slot the engine still constructs, reports index -1, and runs without an entry.
    EXPECT_EQ (extra->getInstanceIndex(), -1);
    // The file base for index -1 still ends in _0, and the startup event is logged as usual.
    EXPECT_EQ (diagnosticsFileBase (extra->getInstanceIndex()), "ZorvConsoleStandalone_0");
    EXPECT_TRUE (hasEvent (*extra, APP_STARTED));

    extra.reset();
    // Its destructor leaves all 64 entries owned by the other engines in place.
    EXPECT_EQ (liveEntries(), 64) << "an engine without an entry clears none";

    engines.clear();
    EXPECT_EQ (liveEntries(), 0);
}

TEST (ConsoleProcessorTest, ConstructionNamesTheStripsAndRollsADesk)
{
    auto engine = std::make_unique<ConsoleProcessor>();

    EXPECT_EQ (engine->getName(), "Zorv Console");
    EXPECT_EQ (engine->getConsoleModel().channels[0].name, "Ch 1");
    EXPECT_EQ (engine->getConsoleModel().channels[31].name, "Ch 32");
    EXPECT_EQ (engine->getConsoleModel().buses[7].name, "Bus 8");
    EXPECT_EQ (engine->getConsoleModel().auxReturns[1].name, "Aux 2");
    // The model names all 32 channels, but this probe reports 8 applied after construction.
    EXPECT_EQ (ConsoleProbe::appliedChannelCount (*engine), 8);
    EXPECT_NE (engine->getUnitCharacter().serial, 0u);
    EXPECT_TRUE (hasEvent (*engine, APP_STARTED));
    EXPECT_TRUE (engine->isTimerRunning());
    EXPECT_EQ (engine->getTimerInterval(), 1000);

    // These are the rate, block size and tempo an engine has before any host has prepared it.
    EXPECT_DOUBLE_EQ (ConsoleProbe::sampleRate (*engine), 44100.0);
    EXPECT_EQ (ConsoleProbe::blockSize (*engine), 512);
    EXPECT_DOUBLE_EQ (engine->getTransport().sampleRate.load(), 44100.0);
    EXPECT_DOUBLE_EQ (engine->getTransport().bpm.load(), 120.0);
    EXPECT_EQ (ConsoleProbe::renderTarget (*engine), 2);
    EXPECT_DOUBLE_EQ (ConsoleSurface (*engine).tapeMachine().reelLength, 60.0);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (5), -1);
    EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (7).routeOverride, -1);
    // A lane's last-applied value starts at -1e9f; this checks index 255, the last of the 256
    // lanes that the suffix table covers.
    EXPECT_FLOAT_EQ (engine->insertRacks().readings (InsertLocationType::master, 0, 3).lastApplied[255], -1e9f);

    // Two desks do not share a serial.
    auto other = std::make_unique<ConsoleProcessor>();
    // Each construction rolls its own serial, so two engines in a row differ.
    EXPECT_NE (other->getUnitCharacter().serial, engine->getUnitCharacter().serial);
}

TEST (ConsoleProcessorTest, HostInterfaceAnswers)
{
    auto engine = std::make_unique<ConsoleProcessor>();

    EXPECT_DOUBLE_EQ (engine->getTailLengthSeconds(), 0.5);
    EXPECT_TRUE (engine->acceptsMidi());
    EXPECT_FALSE (engine->producesMidi());
    EXPECT_FALSE (engine->supportsMPE());
    EXPECT_FALSE (engine->isMidiEffect());
    EXPECT_TRUE (engine->hasEditor());
    EXPECT_EQ (engine->getNumPrograms(), 1);
    EXPECT_EQ (engine->getCurrentProgram(), 0);
    EXPECT_TRUE (engine->getProgramName (0).isEmpty());

    juce::AudioProcessor::TrackProperties track;
    track.name = "Drums";
    // The host's track name is copied into the console model.
    engine->updateTrackProperties (track);
    EXPECT_EQ (engine->getConsoleModel().hostTrackName, "Drums");
}

TEST (ConsoleProcessorTest, BusLayoutHas32MonoInputsAndAStereoOutput)
{
    auto engine = std::make_unique<ConsoleProcessor>();

    ASSERT_EQ (engine->getBusCount (true), 32);
    ASSERT_EQ (engine->getBusCount (false), 1);

    for (int i = 0; i < 32; ++i)
    {
        auto* bus = engine->getBus (true, i);
        EXPECT_EQ (bus->getName(), "Ch " + juce::String (i + 1));
        EXPECT_EQ (bus->getCurrentLayout(), juce::AudioChannelSet::mono());
        EXPECT_TRUE (bus->isEnabledByDefault());
    }

    EXPECT_EQ (engine->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (engine->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST (ConsoleProcessorTest, SupportsMonoInputsIntoAStereoOutput)
{
    auto engine = std::make_unique<ConsoleProcessor>();

    // The first enabledInputs of the 32 input buses get the given set and the rest are disabled,
    // followed by a single output bus.
    auto layoutWith = [] (juce::AudioChannelSet input, int enabledInputs, juce::AudioChannelSet output)
    {
        juce::AudioProcessor::BusesLayout layout;

        for (int i = 0; i < 32; ++i)
            layout.inputBuses.add (i < enabledInputs ? input : juce::AudioChannelSet::disabled());

        layout.outputBuses.add (output);
        return layout;
    };

    struct Case { const char* what; juce::AudioProcessor::BusesLayout layout; bool supported; };
    // Stereo is accepted on the first input bus alone but not on all 32, and 33 discrete inputs
    // are refused. Any output other than stereo is refused as well.
    const Case cases[] {
        { "32 mono inputs, stereo out", layoutWith (juce::AudioChannelSet::mono(), 32, juce::AudioChannelSet::stereo()), true },
        { "one mono input, stereo out", layoutWith (juce::AudioChannelSet::mono(), 1, juce::AudioChannelSet::stereo()), true },
        { "all inputs disabled (an output-only device)", layoutWith (juce::AudioChannelSet::mono(), 0, juce::AudioChannelSet::stereo()), true },
        { "the device's two inputs on the first bus", layoutWith (juce::AudioChannelSet::stereo(), 1, juce::AudioChannelSet::stereo()), true },
        { "32 stereo inputs", layoutWith (juce::AudioChannelSet::stereo(), 32, juce::AudioChannelSet::stereo()), false },
        { "33 inputs on the first bus", layoutWith (juce::AudioChannelSet::discreteChannels (33), 1, juce::AudioChannelSet::stereo()), false },
        { "mono output", layoutWith (juce::AudioChannelSet::mono(), 32, juce::AudioChannelSet::mono()), false },
        { "disabled output", layoutWith (juce::AudioChannelSet::mono(), 32, juce::AudioChannelSet::disabled()), false },
        { "5.1 output", layoutWith (juce::AudioChannelSet::mono(), 32, juce::AudioChannelSet::create5point1()), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (engine->isBusesLayoutSupported (c.layout), c.supported) << c.what;

    // Output buses after the first are not examined.
    auto extraOutput = layoutWith (juce::AudioChannelSet::mono(), 32, juce::AudioChannelSet::stereo());
    // A mono second output still passes, because only the first output bus is judged.
    extraOutput.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_TRUE (engine->isBusesLayoutSupported (extraOutput));
}

namespace
{
    /** An audio device that only reports its shape, for JUCE's player. */
    class ShapeOnlyDevice : public juce::AudioIODevice
    {
    public:
        // Opening, starting and stopping do nothing here; only the active input and output masks
        // carry the channel counts the player reads.
        ShapeOnlyDevice (int inputs, int outputs) : juce::AudioIODevice ("shape", "test"), ins (inputs), outs (outputs) {}

        juce::StringArray getOutputChannelNames() override { return {}; }
        juce::StringArray getInputChannelNames() override { return {}; }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
        int getDefaultBufferSize() override { return 256; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return true; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 256; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return bits (outs); }
        juce::BigInteger getActiveInputChannels() const override { return bits (ins); }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        // Sets the lowest count bits. For example, 2 sets bits 0 and 1, and 0 leaves the mask
        // empty.
        static juce::BigInteger bits (int count)
        {
            juce::BigInteger b;
            b.setRange (0, count, true);
            return b;
        }

        int ins, outs;
    };
}

TEST (ConsoleProcessorTest, ReportedInputsAreTheOnesJucesPlayerFeedsIn)
{
    // The player lays the device's inputs onto the engine's first bus and
    // switches the others off: the engine reports just those inputs, and its
    // blocks carry them first.
    struct Case { int deviceInputs; float onInput0; };
    // The first case has no device inputs, so the engine reports 0 and nothing is metered. The
    // second has two inputs with 0.5 on input 0.
    const Case cases[] { { 0, 0.0f }, { 2, 0.5f } };

    for (const auto& c : cases)
    {
        ConsoleProcessor engine;
        ShapeOnlyDevice device (c.deviceInputs, 2);
        juce::AudioProcessorPlayer player;
        player.setProcessor (&engine);
        // The player reshapes the engine's layout to the device's channel counts here, before any
        // audio reaches it.
        player.audioDeviceAboutToStart (&device);

        EXPECT_EQ (engine.getTotalNumInputChannels(), c.deviceInputs);
        EXPECT_EQ (engine.getTotalNumOutputChannels(), 2);

        std::vector<float> in0 (256, c.onInput0), in1 (256, 0.0f), out0 (256), out1 (256);
        const float* ins[] { in0.data(), in1.data() };
        float* outs[] { out0.data(), out1.data() };
        // The input count passed is c.deviceInputs, so with 0 the input arrays are never read.
        player.audioDeviceIOCallbackWithContext (ins, c.deviceInputs, outs, 2, 256, {});

        EXPECT_EQ ((int) engine.getMeterSnapshot().inputChannelCount, c.deviceInputs);
        EXPECT_EQ ((bool) engine.getMeterSnapshot().channelSignalPresent[0], c.onInput0 > 0.0f);
        EXPECT_FALSE (engine.getMeterSnapshot().channelSignalPresent[1]);

        // Detaches the engine from the player before the loop's scope ends.
        player.setProcessor (nullptr);
    }
}

TEST (ConsoleProcessorTest, InputSignalIsPresentAboveOneTenThousandth)
{
    ConsoleProcessor engine;
    engine.prepareToPlay (48000.0, 256);

    // Every input channel the engine reports, and no further channel of the
    // block, is an input: 32 on the constructed layout, 3 once a player laid
    // three device inputs onto it.
    struct Case { int blockChannels; int reportedInputs; int expectedInputs; };
    // Metered channels are the smaller of the block's channel count and the reported inputs. For
    // example, with 40 channels and 32 inputs, only 32 are metered, so the 0.5 on channel 39 is
    // not seen.
    const Case cases[] { { 8, 32, 8 }, { 32, 32, 32 }, { 40, 32, 32 }, { 8, 3, 3 } };

    for (const auto& c : cases)
    {
        // The layout is changed only when the count differs; this happens only for the last case,
        // which switches to 3 inputs.
        if (c.reportedInputs != engine.getTotalNumInputChannels())
            engine.setPlayConfigDetails (c.reportedInputs, 2, 48000.0, 256);

        // The ASSERT is here because the later expectations depend on the reported input count.
        ASSERT_EQ (engine.getTotalNumInputChannels(), c.reportedInputs);
        juce::AudioBuffer<float> block (c.blockChannels, 256);
        block.clear();
        // The two values at 1.1e-4, one of each sign, both count as present, while 1.0e-4 and
        // 0.9e-4 do not. Presence therefore needs a magnitude strictly above one ten-thousandth.
        block.setSample (0, 17, 1.1e-4f);
        block.setSample (1, 17, -1.1e-4f);
        block.setSample (2, 17, 1.0e-4f);
        block.setSample (3, 17, 0.9e-4f);
        block.setSample (c.blockChannels - 1, 5, 0.5f);

        juce::MidiBuffer midi;
        engine.processBlock (block, midi);

        EXPECT_EQ ((int) engine.getMeterSnapshot().inputChannelCount, c.expectedInputs) << c.blockChannels;

        // The 0.5 on the last channel counts only when that channel is metered. For example, with
        // 8 channels and 3 inputs, channel 7 is not metered, and channel 2 holds exactly 1.0e-4,
        // so only channels 0 and 1 read present.
        const bool lastIsInput = c.blockChannels <= c.expectedInputs;

        for (int i = 0; i < 32; ++i)
        {
            const bool expected = i < c.expectedInputs && (i == 0 || i == 1 || (lastIsInput && i == c.blockChannels - 1));
            EXPECT_EQ ((bool) engine.getMeterSnapshot().channelSignalPresent[i], expected) << c.blockChannels << " channel " << i;
        }
    }
}

TEST (ConsoleProcessorTest, InsertPrefixesAndLaneIdentifiersArePrebuilt)
{
    auto engine = std::make_unique<ConsoleProcessor>();

    EXPECT_EQ (insertParameterSuffixes[0], "p0");
    EXPECT_EQ (insertParameterSuffixes[255], "p255");

    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::channel, 0, 0).prefix, "ch0_ins0_");
    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::channel, 31, 7).prefix, "ch31_ins7_");
    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::bus, 7, 3).prefix, "bus7_ins3_");
    // Aux returns are numbered from 1 in the prefix (index 0 gives aux1), while channels and buses
    // keep their 0-based index.
    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::auxReturn, 0, 0).prefix, "aux1_ins0_");
    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::auxReturn, 1, 3).prefix, "aux2_ins3_");
    EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::master, 0, 2).prefix, "master_ins2_");

    // A lane identifier is the slot's prefix followed by the p-suffix for the lane number.
    EXPECT_EQ (*engine->getInsertLaneId (InsertLocationType::channel, 0, 0, 12), "ch0_ins0_p12");
    EXPECT_EQ (*engine->getInsertLaneId (InsertLocationType::bus, 3, 1, 0), "bus3_ins1_p0");
    EXPECT_EQ (*engine->getInsertLaneId (InsertLocationType::auxReturn, 1, 3, 255), "aux2_ins3_p255");
    EXPECT_EQ (*engine->getInsertLaneId (InsertLocationType::master, 0, 3, 100), "master_ins3_p100");

    // The same prefixes as the slot code builds, and every bypass switch exists.
    for (int c = 0; c < 32; ++c)
        for (int s = 0; s < 8; ++s)
        {
            EXPECT_EQ (*engine->insertRacks().readings (InsertLocationType::channel, c, s).prefix, makeInsertParamPrefix (InsertLocationType::channel, c, s));
            EXPECT_NE (engine->getParameterState().getParameter (*engine->insertRacks().readings (InsertLocationType::channel, c, s).prefix + "bypass"), nullptr);
        }

    for (int b = 0; b < 8; ++b)
        for (int s = 0; s < 4; ++s)
            EXPECT_NE (engine->getParameterState().getParameter (*engine->insertRacks().readings (InsertLocationType::bus, b, s).prefix + "bypass"), nullptr);

    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 4; ++s)
            EXPECT_NE (engine->getParameterState().getParameter (*engine->insertRacks().readings (InsertLocationType::auxReturn, a, s).prefix + "bypass"), nullptr);

    for (int s = 0; s < 4; ++s)
        EXPECT_NE (engine->getParameterState().getParameter (*engine->insertRacks().readings (InsertLocationType::master, 0, s).prefix + "bypass"), nullptr);
}

TEST (ConsoleProcessorTest, TeardownReleasesHostedInsertsBeforeDeletingThem)
{
    FakePluginInstance::Log channelLog, busLog, masterLog;

    {
        auto engine = std::make_unique<ConsoleProcessor>();
        const auto index = engine->getInstanceIndex();

        // A failed ASSERT here returns only from the lambda, so the test carries on with that slot
        // left empty.
        auto place = [&] (InsertLocationType kind, int strip, int slot, FakePluginInstance::Log& log)
        {
            InsertAddress address;
            ASSERT_TRUE (engine->insertRacks().resolve (kind, strip, slot, address));
            // The fake instance is put straight into the slot's record and then gets a listener,
            // much as a real hosted insert would.
            address.record->instance = std::make_unique<FakePluginInstance> (log);
            engine->insertRacks().attachListener (address);
        };

        place (InsertLocationType::channel, 3, 2, channelLog);
        place (InsertLocationType::bus, 1, 0, busLog);
        place (InsertLocationType::master, 0, 3, masterLog);

        // releaseResources reaches every hosted instance and deletes none.
        engine->releaseResources();
        EXPECT_EQ (channelLog.releaseCalls, 1);
        EXPECT_EQ (busLog.releaseCalls, 1);
        EXPECT_EQ (masterLog.releaseCalls, 1);
        EXPECT_FALSE (channelLog.deleted);

        // Destroying the engine also clears its table slot.
        engine.reset();
        EXPECT_EQ (processorInstanceTable[(size_t) index].load(), nullptr);
    }

    // Each fake ends up with two release calls: one from releaseResources above and one during
    // destruction. That second release comes before the fake is deleted.
    for (auto* log : { &channelLog, &busLog, &masterLog })
    {
        EXPECT_TRUE (log->deleted);
        EXPECT_TRUE (log->releasedBeforeDeletion);
        EXPECT_EQ (log->releaseCalls, 2);
    }
}

TEST (ConsoleProcessorTest, RestartKeepsThePreviousRunsReportAsACopy)
{
    const auto folder = getDiagnosticsFolder();
    const auto current = folder.getChildFile ("ZorvConsoleStandalone_0_diag.txt");
    const auto previous = folder.getChildFile ("ZorvConsoleStandalone_0_diag_prev.txt");
    // Both reports are removed first, so only files written by this test are seen.
    current.deleteFile();
    previous.deleteFile();

    // The engine is destroyed at once; destruction writes the final report, which contains
    // CLEAN_EXIT.
    std::make_unique<ConsoleProcessor>().reset();
    ASSERT_TRUE (current.existsAsFile()) << "the last rolling report is written at destruction";
    const auto firstRun = current.loadFileAsString();
    EXPECT_TRUE (firstRun.contains ("CLEAN_EXIT"));

    auto second = std::make_unique<ConsoleProcessor>();
    // Construction copies the existing report to the _prev file but leaves the current one in
    // place.
    EXPECT_EQ (previous.loadFileAsString(), firstRun);
    EXPECT_TRUE (current.existsAsFile()) << "the old report stays until the new run's first report";
    second.reset();
}
