/*
 * Formats the transport readouts, works out where each transport button moves the position, draws
 * the button symbols as paths, and runs the transport bar component that links these to the
 * ConsoleSurface. Button handlers read the surface's transport once, pass its values to the
 * TransportMoves functions, then call locate, startTransportFrom or stopTransport. Nothing happens
 * until `surface` is set. On every second tick of the shared MeterClock, the bar rereads the
 * transport. The shownLength, shownBpm, shownBpmText and wasPlaying caches keep it from rewriting
 * labels whose values have not moved.
 */
#include "TransportBarComponent.h"

#include "ui/controls/ConsoleColours.h"
#include "ui/controls/ControlValueFormats.h"
#include "platform/TimerCost.h"

#include <cmath>

namespace
{
    const juce::Colour buttonColour { 0xFF363636 };
    const juce::Colour playingColour { 0xFF2A6E2A };
    const juce::Colour readoutBackground = ConsoleColours::panel.darker (0.2f);

    // For example, with a 60 s session, play at 59.96 s is within 0.05 s of the end (59.96 >=
    // 59.95), so it starts from 0.
    constexpr double endMargin = 0.05;           // play this close to an end starts over
    // For example, with starts {0, 10, 20}, previous-section at 10.1 s is only 0.1 s into section
    // 1, so it goes to 0 rather than 10.
    constexpr double sectionStartGrace = 0.15;   // previous-section this close to a start goes one further
    constexpr double forwardStep = 5.0;
}

//==============================================================================
juce::String TransportText::formatPosition (double seconds)
{
    // NaN, infinities and non-positive times all become 0 tenths. For example, 125.34 s rounds to
    // 1253 tenths, which gives 2 minutes and 5.3 s and reads "02:05.3".
    const auto tenths = seconds > 0.0 && std::isfinite (seconds) ? std::llround (seconds * 10.0) : 0LL;
    const auto minutes = tenths / 600;
    // The remainder is computed in integer tenths, so it stays within 0..59.9, and %04.1f pads it
    // to "05.3".
    const auto rest = (double) (tenths - minutes * 600) / 10.0;
    return juce::String::formatted ("%02lld:%04.1f", minutes, rest);
}

juce::String TransportText::formatLength (double seconds)
{
    // The finite check comes before the cast, because converting NaN or infinity to long long is
    // undefined. For example, 125.9 s truncates to 125 and reads "/ 02:05".
    const auto total = seconds > 0.0 && std::isfinite (seconds) ? (long long) seconds : 0LL;
    return juce::String::formatted ("/ %02lld:%02lld", total / 60, total % 60);
}

double TransportText::parseTempo (const juce::String& text, double currentBpm)
{
    // Surrounding whitespace is trimmed before parsing, so " 95 " parses as 95.
    return ControlValueFormats::typedValue (ControlValueFormats::parseNumber (text.trim()), 20.0, 999.0).value_or (currentBpm);
}

juce::String TransportText::formatTempo (double bpm)
{
    return juce::String (bpm, 1);
}

//==============================================================================
namespace
{
    /** The section that holds the position, or -1 without sections. */
    int sectionIndexAt (double position, double length, const std::vector<double>& starts)
    {
        // Fewer than two starts means there are no dividers, so the caller falls back to 0.
        if (length <= 0.0 || starts.size() < 2)
            return -1;

        int index = 0;

        // The loop keeps the last start at or before the position, so it relies on ascending
        // starts. A position before starts[1] gives section 0, even if it lies before starts[0].
        // For example, with starts {0, 10, 20}, position 15 gives 1.
        for (size_t i = 1; i < starts.size(); ++i)
            if (position >= starts[i])
                index = (int) i;

        return index;
    }
}

double TransportMoves::stopTarget (double position, double length, const std::vector<double>& sectionStarts)
{
    const auto i = sectionIndexAt (position, length, sectionStarts);
    // A negative section start is clamped to 0.
    return i >= 0 ? juce::jmax (sectionStarts[(size_t) i], 0.0) : 0.0;
}

double TransportMoves::previousSectionTarget (double position, double length, const std::vector<double>& sectionStarts)
{
    const auto i = sectionIndexAt (position, length, sectionStarts);

    if (i < 0)
        return 0.0;

    const auto start = juce::jmax (sectionStarts[(size_t) i], 0.0);

    // For example, with starts {0, 10, 20}, position 25 is 5 s past 20, so the target is 20.
    // Position 20.1 falls within the grace, so the target is 10.
    if (position - start > sectionStartGrace)
        return start;

    // Within the grace of the first section there is no earlier section, so the target is 0.
    return i > 0 ? juce::jmax (sectionStarts[(size_t) i - 1], 0.0) : 0.0;
}

double TransportMoves::forwardTarget (double position, double length)
{
    auto x = position + forwardStep;

    // A length of 0 or less counts as unknown and leaves the step unbounded. For example, position
    // 58 with length 60 gives 63, which is clamped to 60.
    if (length > 0.0 && length < x)
        x = length;

    // A negative position can give a negative target (-10 + 5 = -5), which is clamped to 0.
    return juce::jmax (x, 0.0);
}

double TransportMoves::playStartPosition (double position, double length, bool looping, double loopStart, double loopEnd)
{
    // A loop counts only while looping is on and the loop is longer than minimumLoopSeconds.
    // Otherwise its bounds are ignored.
    const auto loopValid = looping && loopEnd > loopStart + ConsoleSurface::minimumLoopSeconds;
    const auto nearEnd = length > 0.0 && position >= length - endMargin;
    const auto nearLoopEnd = loopValid && position >= loopEnd - endMargin;

    if (! (nearEnd || nearLoopEnd))
        return position;

    // Near the session end, a valid loop still wins. For example, with length 60 and loop 10..30,
    // position 59.98 starts from 10, not 0.
    return loopValid ? juce::jmax (loopStart, 0.0) : 0.0;
}

//==============================================================================
juce::Path TransportSymbolLookAndFeel::symbolPath (const juce::String& text, juce::Rectangle<float> area)
{
    juce::Path p;
    // The symbol fits a centred square half the size of the smaller side. For example, a 30×20
    // area gives a 10×10 box.
    const auto size = juce::jmin (area.getWidth(), area.getHeight()) * 0.5f;
    const auto box = juce::Rectangle<float> (size, size).withCentre (area.getCentre());

    // The lambda's triangle spans left..right, with its tip at mid-height on the right or the left
    // side.
    auto triangle = [&p] (float left, float right, float top, float bottom, bool pointsRight)
    {
        const auto midY = (top + bottom) * 0.5f;

        if (pointsRight)
            p.addTriangle (left, top, right, midY, left, bottom);
        else
            p.addTriangle (right, top, left, midY, right, bottom);
    };

    const auto l = box.getX(), r = box.getRight(), t = box.getY(), b = box.getBottom(), w = box.getWidth();

    // The symbol is chosen by comparing the button text with the static texts. The play button
    // shows the pause bars because timerCallback swaps its text to pauseText.
    if (text == TransportBarComponent::playText)
        triangle (l + w * 0.1f, r, t, b, true);
    else if (text == TransportBarComponent::stopText)
        p.addRectangle (box.reduced (w * 0.08f));
    else if (text == TransportBarComponent::pauseText)
    {
        p.addRectangle (l + w * 0.1f, t, w * 0.3f, box.getHeight());
        p.addRectangle (l + w * 0.6f, t, w * 0.3f, box.getHeight());
    }
    else if (text == TransportBarComponent::forwardText)
    {
        triangle (l, l + w * 0.5f, t, b, true);
        triangle (l + w * 0.5f, r, t, b, true);
    }
    else if (text == TransportBarComponent::previousSectionText)
    {
        triangle (l, l + w * 0.5f, t, b, false);
        triangle (l + w * 0.5f, r, t, b, false);
    }
    else if (text == TransportBarComponent::returnToZeroText)
    {
        // Return-to-zero draws a bar at the left edge, followed by two left-pointing triangles
        // that share the remaining width.
        p.addRectangle (l, t, w * 0.15f, box.getHeight());
        triangle (l + w * 0.15f, l + w * 0.575f, t, b, false);
        triangle (l + w * 0.575f, r, t, b, false);
    }

    return p;
}

void TransportSymbolLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    const auto path = symbolPath (button.getButtonText(), button.getLocalBounds().toFloat());

    // Any text that is not a transport symbol yields an empty path and falls back to the base
    // class drawing.
    if (path.isEmpty())
    {
        VintageLookAndFeel::drawButtonText (g, button, highlighted, down);
        return;
    }

    // A disabled button draws its symbol at half alpha.
    const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId;
    g.setColour (button.findColour (colourId).withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));
    g.fillPath (path);
}

//==============================================================================
const juce::String TransportBarComponent::returnToZeroText    = juce::String::fromUTF8 ("\xe2\x8f\xae");  // ⏮
const juce::String TransportBarComponent::previousSectionText = juce::String::fromUTF8 ("\xe2\x8f\xaa");  // ⏪
const juce::String TransportBarComponent::stopText            = juce::String::fromUTF8 ("\xe2\x96\xa0");  // ■
const juce::String TransportBarComponent::playText            = juce::String::fromUTF8 ("\xe2\x96\xb6");  // ▶
const juce::String TransportBarComponent::pauseText           = juce::String::fromUTF8 ("\xe2\x8f\xb8");  // ⏸
const juce::String TransportBarComponent::forwardText         = juce::String::fromUTF8 ("\xe2\x8f\xa9");  // ⏩

TransportBarComponent::TransportBarComponent()
{
    // `look` is a member, so the destructor body clears it before the members, including `look`,
    // are destroyed.
    setLookAndFeel (&look);

    for (auto* b : { &returnToZeroButton, &previousSectionButton, &stopButton, &playButton, &forwardButton })
    {
        b->setColour (juce::TextButton::buttonColourId, buttonColour);
        b->setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
        b->setColour (juce::TextButton::textColourOnId, ConsoleColours::textBright);
        addAndMakeVisible (*b);
    }

    returnToZeroButton.setComponentID ("transportReturnToZero");
    previousSectionButton.setComponentID ("transportPreviousSection");
    stopButton.setComponentID ("transportStop");
    playButton.setComponentID ("transportPlay");
    forwardButton.setComponentID ("transportForward");

    auto setUpReadout = [this] (juce::Label& label, const juce::String& text, float size, bool bold,
                                juce::Colour colour, juce::Justification justification)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (juce::Font (size, bold ? juce::Font::bold : juce::Font::plain));
        label.setColour (juce::Label::textColourId, colour);
        label.setJustificationType (justification);
        addAndMakeVisible (label);
    };

    setUpReadout (timeLabel, "00:00.0", 13.0f, true, ConsoleColours::gold, juce::Justification::centred);
    timeLabel.setColour (juce::Label::backgroundColourId, readoutBackground);
    setUpReadout (lengthLabel, "/ 00:00", 9.0f, false, ConsoleColours::textDim, juce::Justification::centred);
    setUpReadout (bpmLabel, "120.0", 13.0f, true, ConsoleColours::gold, juce::Justification::centred);
    bpmLabel.setColour (juce::Label::backgroundColourId, readoutBackground);
    // A single click starts editing, and losing focus keeps the typed text. onTextChange then
    // applies the edit through onBpmEdited.
    bpmLabel.setEditable (true, false, false);
    bpmLabel.onTextChange = [this] { onBpmEdited(); };
    setUpReadout (bpmCaptionLabel, "BPM", 9.0f, false, ConsoleColours::textDim, juce::Justification::centredLeft);

    timeLabel.setComponentID ("transportTime");
    lengthLabel.setComponentID ("transportLength");
    bpmLabel.setComponentID ("transportBpm");

    returnToZeroButton.onClick    = [this] { onReturnToZeroClicked(); };
    previousSectionButton.onClick = [this] { onPreviousSectionClicked(); };
    stopButton.onClick            = [this] { onStopClicked(); };
    playButton.onClick            = [this] { onPlayClicked(); };
    forwardButton.onClick         = [this] { onForwardClicked(); };

    // The bar joins the MeterClock shared with the meters and leaves it in the destructor. Its
    // ticks arrive through meterTick.
    clock->add (*this);
}

TransportBarComponent::~TransportBarComponent()
{
    clock->remove (*this);
    setLookAndFeel (nullptr);
}

std::vector<double> TransportBarComponent::currentSectionStarts (double length) const
{
    // An unset callback gives an empty list, which every TransportMoves function treats as no
    // sections.
    return sectionStarts ? sectionStarts (length) : std::vector<double>();
}

void TransportBarComponent::startPlayback()
{
    // canRun gates starting only. Stop and locate still work without a device.
    if (! surface || ! canRun())
        return;

    const auto now = surface.transport();
    surface.startTransportFrom (TransportMoves::playStartPosition (now.timeSeconds, now.sessionLengthSeconds, now.looping,
                                                                   now.loopStartSeconds, now.loopEndSeconds));
}

void TransportBarComponent::onPlayClicked()
{
    if (! surface)
        return;

    // Play while playing only stops, leaving the position where it is. The stop button also moves
    // back to the section start.
    if (surface.transport().playing)
        surface.stopTransport();
    else
        startPlayback();
}

void TransportBarComponent::onStopClicked()
{
    if (! surface)
        return;

    // The surface is stopped before it is read, so the section is taken from the position after
    // stopping.
    surface.stopTransport();
    const auto now = surface.transport();
    const auto length = now.sessionLengthSeconds;
    surface.locate (TransportMoves::stopTarget (now.timeSeconds, length, currentSectionStarts (length)));
}

void TransportBarComponent::onPreviousSectionClicked()
{
    if (! surface)
        return;

    const auto now = surface.transport();
    const auto length = now.sessionLengthSeconds;
    surface.locate (TransportMoves::previousSectionTarget (now.timeSeconds, length, currentSectionStarts (length)));
}

void TransportBarComponent::onForwardClicked()
{
    if (! surface)
        return;

    const auto now = surface.transport();
    surface.locate (TransportMoves::forwardTarget (now.timeSeconds, now.sessionLengthSeconds));
}

void TransportBarComponent::onReturnToZeroClicked()
{
    if (surface)
        surface.locate (0.0);
}

void TransportBarComponent::onBpmEdited()
{
    if (! surface)
        return;

    // The engine's current tempo is the fallback for unparsable "nan". The label is rewritten in
    // normal form, for example " 95" becomes "95.0". If the engine refuses the value,
    // timerCallback restores the engine's tempo on a later tick.
    const auto bpm = TransportText::parseTempo (bpmLabel.getText(), surface.transport().bpm);
    surface.setTempo (bpm);
    bpmLabel.setText (TransportText::formatTempo (bpm), juce::dontSendNotification);
}

void TransportBarComponent::meterTick (bool)
{
    // The `showing` flag is ignored. Every second tick refreshes, whether or not the bar is
    // visible.
    if (++ticksSinceRefresh < ticksPerRefresh)
        return;

    ticksSinceRefresh = 0;
    timerCallback();
}

void TransportBarComponent::timerCallback()
{
    // The scope's lifetime covers the whole refresh, including the early return without a surface.
    const TimerCost::Scope cost (TimerCost::Timer::transportBar);

    if (! surface)
        return;

    const auto now = surface.transport();
    timeLabel.setText (TransportText::formatPosition (now.timeSeconds), juce::dontSendNotification);

    // shownLength starts at -1, so the first refresh always writes the length.
    if (now.sessionLengthSeconds != shownLength)
    {
        shownLength = now.sessionLengthSeconds;
        lengthLabel.setText (TransportText::formatLength (now.sessionLengthSeconds), juce::dontSendNotification);
    }

    // A typed tempo the engine refused leaves the label's text behind: the
    // text is compared, not only the number.
    if (! bpmLabel.isBeingEdited() && (now.bpm != shownBpm || bpmLabel.getText() != shownBpmText))
    {
        // shownBpm also starts at -1, so the first refresh formats the tempo.
        shownBpm = now.bpm;
        shownBpmText = TransportText::formatTempo (now.bpm);

        // setText is skipped when the text already matches, which avoids a needless repaint.
        if (bpmLabel.getText() != shownBpmText)
            bpmLabel.setText (shownBpmText, juce::dontSendNotification);
    }

    // Without a device the play flag may be set (left from a device that
    // went away) while nothing runs: the button shows what the transport does.
    const auto playing = now.playing && canRun();

    // wasPlaying starts false, which matches the button's initial play text and colour. Only a
    // change rewrites the text and colour.
    if (playing != wasPlaying)
    {
        wasPlaying = playing;
        playButton.setButtonText (playing ? pauseText : playText);
        playButton.setColour (juce::TextButton::buttonColourId, playing ? playingColour : buttonColour);
    }
}

void TransportBarComponent::resized()
{
    // The five buttons take 30 px each, then come the time (80), length (55), BPM (46) and caption
    // (30) readouts, with small gaps between them.
    auto area = getLocalBounds().reduced (2);

    for (auto* b : { &returnToZeroButton, &previousSectionButton, &stopButton, &playButton, &forwardButton })
        b->setBounds (area.removeFromLeft (30).reduced (1));

    area.removeFromLeft (4);
    timeLabel.setBounds (area.removeFromLeft (80));
    lengthLabel.setBounds (area.removeFromLeft (55));
    area.removeFromLeft (12);
    bpmLabel.setBounds (area.removeFromLeft (46));
    area.removeFromLeft (2);
    bpmCaptionLabel.setBounds (area.removeFromLeft (30));
}

void TransportBarComponent::paint (juce::Graphics& g)
{
    g.setColour (ConsoleColours::panel.darker (0.1f));
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 4.0f);
}
