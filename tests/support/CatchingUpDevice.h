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
*/
class CatchingUpDevice final : public juce::AudioIODevice
{
public:
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 256;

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
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { blockSize }; }
    int getDefaultBufferSize() override { return blockSize; }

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
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return rate; }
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
        juce::AudioBuffer<float> buffer (2, blockSize);
        const auto period = std::chrono::microseconds ((int) (1.0e6 * blockSize / rate));
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            {
                const juce::ScopedLock sl (callbackLock);

                if (callback != nullptr)
                    callback->audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), 2,
                                                               blockSize, {});
            }

            due += period;

            if (std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_until (due);
        }
    }

    bool opened = false;
    std::atomic<bool> running { false };
    juce::CriticalSection callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;   // under callbackLock
    std::thread thread;
};
