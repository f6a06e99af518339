#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

/** What the console window's arrangement depends on. */
struct ConsoleEditorLayoutInput
{
    int width = 0, height = 0;
    int arrangementHeight = 62;      // the arrangement strip's own height
    int busPanelWidth = 0, auxPanelWidth = 0, autoPanelWidth = 0, tapePanelWidth = 0;   // slide-in widths
    int channelCount = 8;            // enabled channels; clamped to 1..32
};

/** Where every child of the console window goes, in editor pixels. A
    rectangle of zero width is hidden. Built by layOutConsoleEditor, applied
    by ConsoleEditor::resized. */
struct ConsoleEditorLayout
{
    static constexpr int headerY = 7, headerHeight = 22, bodyTop = 36;
    static constexpr int focusPanelWidth = 296;
    static constexpr int stripScrollBarThickness = 14;
    static constexpr int masterAreaWidth = 150, masterScrollBarWidth = 10, masterSectionHeight = 1500;
    static constexpr int sidePanelGap = 30, tabColumnWidth = 24;   // strips and panels stop the gap short of the master area
    static constexpr int stripWidth = 108, fileButtonHeight = 18, minimumContainerHeight = 1220;
    static constexpr int tabWidth = 24, tabHeight = 56;
    static constexpr int transportHeight = 36;
    static constexpr int watermarkWidth = 340, watermarkHeight = 16, watermarkMinimumEditorWidth = 548;
    static constexpr int minimumArrangementHeight = 62, maximumArrangementHeight = 400;
    static constexpr int wordmarkTextWidth = 132;     // the drawn "Zorv Console"
    static constexpr int faultLabelMinimumWidth = 120, faultLabelPreferredWidth = 420;

    // Header, left to right, then right to left from the help button.
    juce::Rectangle<int> scanPluginsButton, resetEngineButton, channelCountButton, dawInputsLabel, faultLabel;
    juce::Rectangle<int> helpButton, audioSettingsButton, sessionControls, renderButton;
    int wordmarkX = 320;
    juce::Rectangle<int> wordmark;   // where "Zorv Console" is drawn; empty where the header has no room for it

    // Body.
    int bodyHeight = 0;
    bool focusPanelVisible = true;
    juce::Rectangle<int> focusPanel, stripVScrollBar, stripHScrollBar, stripViewport;
    juce::Rectangle<int> masterScrollBar, masterViewport;
    juce::Point<int> masterSectionSize;
    juce::Rectangle<int> tapePanel, busPanel, auxPanel, autoPanel;
    juce::Rectangle<int> busTab, auxTab, autoTab, tapeTab;

    // The channel strips inside the scrolled container.
    int shownChannels = 1;
    juce::Point<int> stripContainerSize;
    juce::Rectangle<int> channelStrip (int index) const;
    juce::Rectangle<int> fileButton (int index) const;

    // Footer and overlays.
    juce::Rectangle<int> transportBar, arrangementStrip;
    bool watermarkVisible = false;
    juce::Rectangle<int> watermark;
    juce::Rectangle<int> overlay;    // the scan and session overlays cover the whole window
};

/** The console window's arrangement: a pure function of its inputs, so that
    every figure can be checked without a window. Integer pixels; nothing
    ever gets a negative size, each later column takes what is left. */
ConsoleEditorLayout layOutConsoleEditor (const ConsoleEditorLayoutInput&);

/** Where the wordmark's text starts in a window of this width. */
int wordmarkLeft (int width, int wordmarkX) noexcept;

/** The arrangement strip's height as the layout takes it: its preferred
    height held to 62..400. */
int clampArrangementHeight (int preferredHeight) noexcept;
