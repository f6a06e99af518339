/*  A small effect plug-in that the tests host for real. One source is built
    once and copied into several bundles; what a copy does beyond the common
    behaviour depends on its own file name:
      - a name containing "NoEditor" offers no editor,
      - a name containing "ThrowEditor" throws when its editor is created,
      - a name containing "CrashBlock" crashes the thread that runs a block
        of it that carries sound (SIGSEGV), as a faulty plug-in does; the
        silent block a host primes it with passes,
      - a name containing "Slow" takes its time in every block, as its "mode"
        says: A (the default) one second, B none, C it never returns,
      - a name containing "PrepareHang" never returns from prepareToPlay,
      - a name containing "Busy" keeps its thread's processor busy in every
        block for a share of the block's length, as its "mode" says: A 30 %,
        B 60 %, C none (a plug-in with heavy but steady work),
      - a name containing "EditorHang" never returns from creating its
        editor, holding the host's message thread; it first writes "e" to
        the process's standard output, so that a test knows it is held.

    Parameters, in order:
      0 "gain"   output = input x gain (0..2, default 1)
      1 "mode"   a discrete choice with no effect on the sound (its time in
                 a block, for a copy named "Slow")
      2 "meter"  not automatable, no effect on the sound
      3 "fault"  0 none, 1 NaN every block, 2 NaN in the next block only,
                 3 throw from processBlock, 4 +Inf every block
      4 "probe"  0 off, 1 every output sample = the block's sample count,
                 2 every output sample = the host's tempo in BPM,
                 3 the sound passes in a block the host runs offline (a
                   render), silence in one it runs in real time
    The state keeps the parameter values and a free-text "note".
*/

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <ctime>

namespace
{
juce::String ownFileName()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileNameWithoutExtension();
}

class TestPlugin final : public juce::AudioProcessor
{
public:
    TestPlugin()
        : juce::AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          fileName (ownFileName())
    {
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                            juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f));
        addParameter (mode = new juce::AudioParameterChoice (juce::ParameterID { "mode", 1 }, "Mode",
                                                             juce::StringArray { "A", "B", "C" }, 0));
        addParameter (meter = new juce::AudioParameterFloat (juce::ParameterID { "meter", 1 }, "Meter",
                                                             juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f,
                                                             juce::AudioParameterFloatAttributes().withAutomatable (false)));
        addParameter (fault = new juce::AudioParameterChoice (juce::ParameterID { "fault", 1 }, "Fault",
                                                              juce::StringArray { "None", "NaN", "NaN once", "Throw", "Inf" }, 0));
        addParameter (probe = new juce::AudioParameterChoice (juce::ParameterID { "probe", 1 }, "Probe",
                                                              juce::StringArray { "Off", "Block size", "Tempo", "Offline" }, 0));
    }

    const juce::String getName() const override { return JucePlugin_Name; }

    void prepareToPlay (double, int) override
    {
        if (fileName.contains ("PrepareHang"))
            neverReturn();

        nanOnceDone = false;
    }
    void releaseResources() override {}

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        return layout.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
            && layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (crashesInBlock && buffer.getMagnitude (0, buffer.getNumSamples()) > 0.0f)
            std::raise (SIGSEGV);

        const int n = buffer.getNumSamples();
        const int faultMode = fault->getIndex();

        if (faultMode == 3)
            throw std::runtime_error ("test plug-in fault");

        if (fileName.contains ("Slow"))
            takeTime();

        if (fileName.contains ("Busy"))
            keepBusy (n);

        buffer.applyGain (gain->get());

        if (const int probeMode = probe->getIndex(); probeMode == 3)
        {
            if (! isNonRealtime())
                buffer.clear();
        }
        else if (probeMode != 0)
        {
            float value = (float) n;

            if (probeMode == 2)
            {
                value = 0.0f;
                if (auto* head = getPlayHead())
                    if (auto position = head->getPosition())
                        if (auto bpm = position->getBpm())
                            value = (float) *bpm;
            }

            for (int c = 0; c < buffer.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, n);
        }

        if (n > 0 && buffer.getNumChannels() > 0)
        {
            if (faultMode == 1 || (faultMode == 2 && ! nanOnceDone))
                buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
            else if (faultMode == 4)
                buffer.setSample (0, 0, std::numeric_limits<float>::infinity());

            if (faultMode == 2)
                nanOnceDone = true;
        }
    }

    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    bool hasEditor() const override { return ! fileName.contains ("NoEditor"); }

    juce::AudioProcessorEditor* createEditor() override
    {
        if (fileName.contains ("ThrowEditor"))
            throw std::runtime_error ("test plug-in editor fault");

        if (fileName.contains ("NoEditor"))
            return nullptr;

        if (fileName.contains ("EditorHang"))
        {
            std::fputc ('e', stdout);
            std::fflush (stdout);
            neverReturn();
        }

        return new juce::GenericAudioProcessorEditor (*this);
    }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override
    {
        juce::XmlElement xml ("ZorvTestPluginState");
        xml.setAttribute ("note", note);

        for (auto* parameter : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                xml.setAttribute (withId->paramID, (double) parameter->getValue());

        copyXmlToBinary (xml, destData);
    }

    void setStateInformation (const void* data, int sizeInBytes) override
    {
        auto xml = getXmlFromBinary (data, sizeInBytes);

        if (xml == nullptr || ! xml->hasTagName ("ZorvTestPluginState"))
            return;

        note = xml->getStringAttribute ("note");

        for (auto* parameter : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                if (xml->hasAttribute (withId->paramID))
                    parameter->setValueNotifyingHost ((float) xml->getDoubleAttribute (withId->paramID));
    }

private:
    /** Touches nothing while it waits: the host may end the process meanwhile. */
    [[noreturn]] static void neverReturn()
    {
        for (;;)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    void takeTime() const
    {
        const int slowMode = mode->getIndex();

        if (slowMode == 0)
            std::this_thread::sleep_for (std::chrono::seconds (1));
        else if (slowMode == 2)
            neverReturn();
    }

    /** Uses the share of the block's length that the mode says of the
        thread's own processor time (time the thread waits for a core does
        not count). */
    void keepBusy (int numSamples) const
    {
        const double share = mode->getIndex() == 0 ? 0.3 : mode->getIndex() == 1 ? 0.6 : 0.0;
        const double seconds = share * numSamples / juce::jmax (1.0, getSampleRate());
        const auto used = []
        {
            timespec t {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
            return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
        };

        for (const double start = used(); used() - start < seconds;)
        {
        }
    }

    const juce::String fileName;
    const bool crashesInBlock = fileName.contains ("CrashBlock");
    juce::String note;
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterChoice* mode = nullptr;
    juce::AudioParameterFloat* meter = nullptr;
    juce::AudioParameterChoice* fault = nullptr;
    juce::AudioParameterChoice* probe = nullptr;
    bool nanOnceDone = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestPlugin)
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestPlugin();
}
