#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <thread>

/*  An audio device of the process's own: stereo out, 48 kHz, blocks of 256,
    paced by a thread that calls for each block on time and, when a block
    comes back late, calls for the next ones at once until it has caught up
    (as a device does after a stall, a real one's callback lock held across
    every call). Its type, "Catching Up", is added to a device manager with
    addTo and opened there.

    Like an audio server reconfigured while it runs (JACK's buffer size set
    from a control panel, a server restarted at another rate), it can be
    told to run at another rate and block size (reconfigure): from its next
    block on it calls with blocks of that size, paced at that rate, and says
    so when asked, without stopping or telling its callback.
*/
class CatchingUpDevice final : public juce::AudioIODevice
{
public:
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 256;

    /** The largest block it can be told to run at. */
    static constexpr int largestBlockSize = 8192;

    CatchingUpDevice() : juce::AudioIODevice ("Catching Up", "Catching Up") {}
    ~CatchingUpDevice() override { close(); }

    /** Adds the device's type to the manager and opens the device. */
    static juce::String addTo (juce::AudioDeviceManager& manager)
    {
        manager.addAudioDeviceType (std::make_unique<Type>());
        manager.setCurrentAudioDeviceType ("Catching Up", true);

        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "Catching Up";
        setup.sampleRate = rate;
        setup.bufferSize = blockSize;
        setup.outputChannels.setRange (0, 2, true);
        setup.useDefaultOutputChannels = false;
        return manager.setAudioDeviceSetup (setup, true);
    }

    juce::StringArray getOutputChannelNames() override { return { "Left", "Right" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { currentRate.load() }; }
    juce::Array<int> getAvailableBufferSizes() override { return { currentBlockSize.load() }; }
    int getDefaultBufferSize() override { return currentBlockSize.load(); }

    /** Runs at this rate and block size from the next block on. */
    void reconfigure (double newRate, int newBlockSize)
    {
        jassert (newBlockSize > 0 && newBlockSize <= largestBlockSize);
        currentRate.store (newRate);
        currentBlockSize.store (newBlockSize);
    }

    /** The blocks it has called for, and the size and loudest output
        sample of the last one. */
    std::atomic<int> blocksCalled { 0 };
    std::atomic<int> lastBlockSize { 0 };
    std::atomic<float> lastBlockPeak { 0.0f };

    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (newCallback == nullptr || ! opened)
            return;

        stop();
        newCallback->audioDeviceAboutToStart (this);

        {
            const juce::ScopedLock sl (callbackLock);
            callback = newCallback;
        }

        running = true;
        thread = std::thread ([this] { run(); });
    }

    void stop() override
    {
        running = false;

        if (thread.joinable())
            thread.join();

        juce::AudioIODeviceCallback* stopped = nullptr;

        {
            const juce::ScopedLock sl (callbackLock);
            std::swap (stopped, callback);
        }

        if (stopped != nullptr)
            stopped->audioDeviceStopped();
    }

    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return currentBlockSize.load(); }
    double getCurrentSampleRate() override { return currentRate.load(); }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    struct Type final : public juce::AudioIODeviceType
    {
        Type() : juce::AudioIODeviceType ("Catching Up") {}
        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool wantInputNames) const override
        {
            return wantInputNames ? juce::StringArray() : juce::StringArray { "Catching Up" };
        }
        int getDefaultDeviceIndex (bool) const override { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            return device != nullptr && ! asInput ? 0 : -1;
        }
        bool hasSeparateInputsAndOutputs() const override { return true; }
        juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
        {
            return outputName == "Catching Up" ? new CatchingUpDevice() : nullptr;
        }
    };

    void run()
    {
        juce::AudioBuffer<float> buffer (2, largestBlockSize);
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            const int size = currentBlockSize.load();

            {
                const juce::ScopedLock sl (callbackLock);

                if (callback != nullptr)
                    callback->audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), 2,
                                                               size, {});
            }

            lastBlockSize.store (size);
            lastBlockPeak.store (buffer.getMagnitude (0, size));
            ++blocksCalled;

            due += std::chrono::microseconds ((int) (1.0e6 * size / currentRate.load()));

            if (std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_until (due);
        }
    }

    bool opened = false;
    std::atomic<double> currentRate { rate };
    std::atomic<int> currentBlockSize { blockSize };
    std::atomic<bool> running { false };
    juce::CriticalSection callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;   // under callbackLock
    std::thread thread;
};
