#include "TapeMachine.h"

#include <algorithm>
#include <cmath>
#include <limits>

float dbToGain (float dB) noexcept
{
    return std::exp (dB * 0.115129255f);
}

namespace
{
    constexpr double naturalLogOfTenOverTwenty = 0.11512925464970228;
    constexpr double crosstalkBase = 0.000562341325190349;   // exp (-7.4834015522306485), -65 dB

    /** A 20 ms ramp (whole samples, rounded down) standing still at `gain`. */
    void prepareRamp (juce::SmoothedValue<float>& ramp, double sampleRate, float gain) noexcept
    {
        const double length = std::floor (sampleRate * 0.02);
        ramp.reset (length < (double) std::numeric_limits<int>::max() ? (int) length
                                                                       : std::numeric_limits<int>::max());
        ramp.setCurrentAndTargetValue (gain);
    }
}

//==============================================================================
TapeSpeedProfile TapeSpeedProfile::forSpeed (int speedIndex) noexcept
{
    TapeSpeedProfile p;

    if (speedIndex == 0)
    {
        p.headBumpHz = 55.0;   p.headBumpQ = 1.2;     p.headBumpDb = 7.0;
        p.hfLossHz = 6000.0;   p.emphasisDb = 4.0;    p.emphasisHz = 2000.0;
        p.saturation = 3.5;    p.outputSqueeze = 2.5; p.outputGainDb = 4.5;
        p.hissLevel = 2.5;     p.wowDepth = 3.0;      p.flutterDepth = 2.5;
        p.hysteresisMix = 0.45; p.reelSpeed = 0.5;
    }
    else if (speedIndex == 2)
    {
        p.headBumpHz = 120.0;  p.headBumpQ = 0.35;    p.headBumpDb = 0.2;
        p.hfLossHz = 22000.0;  p.emphasisDb = 1.5;    p.emphasisHz = 2500.0;
        p.saturation = 0.25;   p.outputSqueeze = 0.3; p.outputGainDb = 0.0;
        p.hissLevel = 0.3;     p.wowDepth = 0.2;      p.flutterDepth = 0.2;
        p.hysteresisMix = 0.05; p.reelSpeed = 2.0;
    }

    return p;   // the member defaults are the 15 IPS column
}

//==============================================================================
void TapeUnitCharacter::roll()
{
    juce::Random random;
    const auto high = (uint64_t) (uint32_t) random.nextInt();
    const auto low = (uint64_t) (uint32_t) random.nextInt();
    setSerial ((high << 32) | low);
}

void TapeUnitCharacter::setSerial (uint64_t newSerial) noexcept
{
    serial = newSerial == 0 ? 1 : newSerial;
    derive();
}

void TapeUnitCharacter::derive() noexcept
{
    for (uint64_t i = 0; i < 16; ++i)
    {
        Xoshiro256 generator;
        generator.seed ((i * 2748 + 0x7A9E0000ull) ^ serial);

        auto& t = track[i];
        t.bumpFrequencyScale = 1.0 + 0.02 * generator.nextBipolar();
        t.bumpGainOffset = 0.3 * generator.nextBipolar();
        t.hfCutoffScale = 1.0 + 0.03 * generator.nextBipolar();
        t.spare = 0.3 * generator.nextBipolar();
        t.biasOffset = 2e-4 * generator.nextBipolar();
        t.hissTrim = 1.0 + 0.1 * generator.nextBipolar();
        t.wowScale = 1.0 + 0.15 * generator.nextBipolar();
        t.flutterScale = 1.0 + 0.15 * generator.nextBipolar();
        t.crosstalkFromNext = std::max (0.0, (1.0 + 0.4 * generator.nextBipolar()) * crosstalkBase);
        t.crosstalkFromPrevious = std::max (0.0, (1.0 + 0.4 * generator.nextBipolar()) * crosstalkBase);
        t.outputTrimDb = 0.03 * generator.nextBipolar();
    }
}

//==============================================================================
TapeMachine::TapeMachine()
{
    profile = TapeSpeedProfile::forSpeed (1);
    previousProfile = profile;

    for (auto& position : profileCrossfade)
        position = 1.0f;

    for (auto& meter : trackMeterDb)
        meter = -100.0f;

    for (auto& ramp : trackDriveGain)
        ramp.setCurrentAndTargetValue (1.0f);

    outputDriveGain.setCurrentAndTargetValue (1.0f);
}

void TapeMachine::prepare (double newSampleRate)
{
    // A rate that is not a positive number runs the machine at 44100 Hz.
    sampleRate = newSampleRate > 0.0 && std::isfinite (newSampleRate) ? newSampleRate : 44100.0;
    rateRatio = sampleRate / 44100.0;
    hissScale = 3.2e-5 * std::sqrt (rateRatio);

    for (int i = 0; i < 16; ++i)
    {
        auto& track = tracks[i];

        for (auto* filter : { &track.headBump, &track.hfLoss, &track.preEmphasis, &track.deEmphasis })
        {
            filter->sampleRate = sampleRate;
            filter->reset();
        }

        track.saturatorDcBlocker.prepare (sampleRate);
        track.outputDcBlocker.prepare (sampleRate);
        track.saturator.reset();

        designTrackFilters (i);

        track.hissGenerator.seed (((uint64_t) i * 4660 + 0xABCD0000ull) ^ unit.serial);

        prepareRamp (trackDriveGain[i], sampleRate, dbToGain (trackDriveDb[i]));
        profileCrossfade[i] = 1.0f;
    }

    profileCrossfadeStep = (float) (1.0 / std::max (sampleRate * 0.03, 1.0));
    previousProfile = profile;
    outputGain = std::exp (profile.outputGainDb * naturalLogOfTenOverTwenty);
    previousOutputGain = outputGain;

    const double bellHz = std::min (70.0, 0.49 * sampleRate);

    for (auto& pair : outputPairs)
    {
        pair.dcLeft.prepare (sampleRate);
        pair.dcRight.prepare (sampleRate);

        for (auto* bell : { &pair.bellLeft, &pair.bellRight })
        {
            bell->sampleRate = sampleRate;
            bell->reset();
            bell->design (SvfType::Bell, bellHz, 0.6, 3.5);
        }
    }

    prepareRamp (outputDriveGain, sampleRate, dbToGain (outputDriveDb));

    crosstalkScratch.assign (16, 0.0);
}

void TapeMachine::setQuality (int newQuality) noexcept
{
    const bool crossesEcoBoundary = (quality >= 1) != (newQuality >= 1);
    quality = newQuality;

    if (crossesEcoBoundary)
        for (auto& track : tracks)
            track.saturator.reset();
}

void TapeMachine::setActive (bool shouldRun) noexcept
{
    running = shouldRun;
}

void TapeMachine::setSpeed (int newSpeedIndex) noexcept
{
    previousProfile = profile;
    previousOutputGain = outputGain;

    speedIndex = std::clamp (newSpeedIndex, 0, 2);
    profile = TapeSpeedProfile::forSpeed (speedIndex);
    outputGain = std::exp (profile.outputGainDb * naturalLogOfTenOverTwenty);

    for (int i = 0; i < 16; ++i)
    {
        designTrackFilters (i);
        profileCrossfade[i] = 0.0f;
    }
}

void TapeMachine::selectDriveBank (bool busMode) noexcept
{
    const int bank = busMode ? 1 : 0;

    if (bank == activeDriveBank)
        return;

    for (int i = 0; i < 16; ++i)
        bankTrackDriveDb[activeDriveBank][i] = trackDriveDb[i];

    bankOutputDriveDb[activeDriveBank] = outputDriveDb;
    activeDriveBank = bank;

    for (int i = 0; i < 16; ++i)
    {
        trackDriveDb[i] = bankTrackDriveDb[bank][i];
        trackDriveGain[i].setTargetValue (dbToGain (trackDriveDb[i]));
    }

    outputDriveDb = bankOutputDriveDb[bank];
    outputDriveGain.setTargetValue (dbToGain (outputDriveDb));
}

void TapeMachine::setTrackDriveDb (int trackIndex, float driveDb) noexcept
{
    // A drive that is not a number has no place in the range: keep the old one.
    if (trackIndex < 0 || trackIndex >= 16 || std::isnan (driveDb))
        return;

    const float v = driveDb < -24.0f ? -24.0f : std::min (24.0f, driveDb);
    trackDriveDb[trackIndex] = v;
    bankTrackDriveDb[activeDriveBank][trackIndex] = v;
    trackDriveGain[trackIndex].setTargetValue (dbToGain (v));
}

void TapeMachine::setOutputDriveDb (float driveDb) noexcept
{
    if (std::isnan (driveDb))
        return;

    const float v = driveDb < -24.0f ? -24.0f : std::min (18.0f, driveDb);
    outputDriveDb = v;
    bankOutputDriveDb[activeDriveBank] = v;
    outputDriveGain.setTargetValue (dbToGain (v));
}

// The per-sample tape chain is not modelled yet: the track passes through
// untouched, only its meter follows the driven input.
void TapeMachine::processTrack (int trackIndex, float* samples, int numSamples) noexcept
{
    if (! running || trackIndex < 0 || trackIndex >= 16 || samples == nullptr)
        return;

    float peak = 0.0f;

    for (int n = 0; n < numSamples; ++n)
        peak = std::max (peak, std::abs (samples[n]) * trackDriveGain[trackIndex].getNextValue());

    trackMeterDb[trackIndex] = peak > 0.0f ? 20.0f * std::log10 (peak) : -100.0f;
}

void TapeMachine::applyCrosstalk (float* const*, const bool*, int) noexcept
{
}

void TapeMachine::processOutputPairs (juce::AudioBuffer<float>&, int, const float*, const float*) noexcept
{
}

void TapeMachine::designTrackFilters (int trackIndex) noexcept
{
    const auto& tolerance = unit.track[std::clamp (trackIndex, 0, 15)];
    auto& track = tracks[std::clamp (trackIndex, 0, 15)];

    // The designs keep every frequency within 10 Hz .. 0.49 x sampleRate.
    track.headBump.design (SvfType::Bell,
                           profile.headBumpHz * tolerance.bumpFrequencyScale,
                           profile.headBumpQ,
                           profile.headBumpDb + 0.3 * tolerance.bumpGainOffset);
    track.hfLoss.design (SvfType::LowPass, profile.hfLossHz * tolerance.hfCutoffScale, 0.707, 0.0);
    track.preEmphasis.design (SvfType::HighShelf, profile.emphasisHz, 0.5, profile.emphasisDb);
    track.deEmphasis.design (SvfType::HighShelf, profile.emphasisHz, 0.5, -profile.emphasisDb);
}

void TapeMachine::reset() noexcept
{
    for (auto& track : tracks)
    {
        track.headBump.reset();
        track.hfLoss.reset();
        track.preEmphasis.reset();
        track.deEmphasis.reset();
        track.saturatorDcBlocker.x1 = track.saturatorDcBlocker.y1 = 0.0;
        track.outputDcBlocker.x1 = track.outputDcBlocker.y1 = 0.0;
        track.saturator.reset();
        track.magnetisation = 0.0;
        track.previousInput = 0.0;
        std::fill (std::begin (track.delayLine), std::end (track.delayLine), 0.0);
        track.writeIndex = 0;
        track.hissLowpass = 0.0;
        track.envelope = 0.0;
    }

    for (auto& pair : outputPairs)
    {
        pair.envelopeLeft = pair.envelopeRight = 0.0;
        pair.biasLeft = pair.biasRight = 0.0;
        pair.lastBellLeft = pair.lastBellRight = 0.0;
        pair.dcLeft.x1 = pair.dcLeft.y1 = pair.dcRight.x1 = pair.dcRight.y1 = 0.0;
        pair.bellLeft.reset();
        pair.bellRight.reset();
    }

    for (auto& meter : trackMeterDb)
        meter = -100.0f;

    outputMeterLeftDb = outputMeterRightDb = -100.0f;
}

float TapeMachine::getTrackMeterDb (int trackIndex) const noexcept
{
    return trackIndex >= 0 && trackIndex < 16 ? trackMeterDb[trackIndex] : -100.0f;
}
