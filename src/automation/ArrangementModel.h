#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

struct DiagnosticsEventRing;

/** Dividers and sections of the song. */
class ArrangementModel
{
public:
    void setDiagnostics (DiagnosticsEventRing* ring) noexcept { diagnostics = ring; }

    juce::CriticalSection mutex;
    std::atomic<int> revision { 0 };
    std::atomic<bool> sectionScopedRecord { false };

private:
    DiagnosticsEventRing* diagnostics = nullptr;
};
