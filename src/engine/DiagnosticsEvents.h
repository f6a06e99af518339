#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

/** Numbered events that every part of the console logs into its engine's
    ring. The names are the texts the reports print. */
enum DiagnosticsEventCode : uint16_t
{
    APP_STARTED = 1,
    CLEAN_EXIT = 2,
    PREPARED = 10,
    RATE_CHANGED = 11,
    STATE_LOADED = 12,
    STATE_SAVED = 13,
    BUS_LAYOUT = 17,
    AUDIO_DEVICE_OPENED = 20,
    AUDIO_DEVICE_FAILED = 21,
    AUDIO_DROPOUT = 22,
    SCAN_STARTED = 30,
    SCAN_FINISHED = 31,
    NAN_DETECTED = 50,
    NAN_NUCLEAR_RESET = 52,
    OVERLOAD = 53,
    OVERSIZED_BLOCK = 54,
    ENGINE_RESET = 71,
    STEREO_LINK = 72,
    CONSOLE_RESET = 73,
    BULK_START = 80,
    BULK_END = 81,
    QUALITY_CHANGED = 90,
    OS_INIT = 91,
    PLUGIN_LOADED = 100,
    PLUGIN_REMOVED = 101,
    PLUGIN_FAULTED = 102,
    ROUTING_CHANGED = 110,
    SLOT_COUNT = 111,
    TAPE_ENABLED = 120,
    PATCH_SAVED = 130,
    PATCH_LOADED = 131,
    PATCH_RESET = 132,
    RENDER_REQUESTED = 140,
    RENDER_DIALOG_SHOWN = 141,
    RENDER_FINISHED = 142,
    RENDER_CANCELLED = 143,
    RENDER_FAILED = 144,
    TAPE_SPEED_CLICKED = 150,
    TAPE_SPEED_REVERTED = 151,
    SESSION_SAVED = 160,
    SESSION_LOADED = 161,
    SESSION_LOAD_FAILED = 162,
    UNIT_ROLLED = 180,
    UNIT_APPLIED = 181,
    UNIT_SAVED = 182,
    PASS_ADDED = 190,
    PASS_REMOVED = 191,
    PASS_MODE = 192,
    PASS_LOCKED = 193,
    PASS_CLEARED = 194,
    ARM_CHANGED = 195,
    SECTION_ADDED = 200,
    SECTION_REMOVED = 201,
    SNAPSHOT_STORED = 202,
    SNAPSHOT_CLEARED = 203,
    SECTION_LOCKED = 204,
    SECTION_SCOPED_REC = 205,
    TRANSPORT_PLAY = 210,
    TRANSPORT_STOP = 211,
    TRANSPORT_LOCATE = 212,
    SESSION_LENGTH = 213,
    AUTO_WRITE_FIRST = 214,
    UNDO_REQUESTED = 215,
    UNDO_LANE_CLEARED = 216,
    UNDO_SKIPPED = 217,
    GLOBAL_TOGGLE = 218,
    CHANNEL_COUNT = 219,
    BASE_COMMITTED = 220,
    INSERT_DROPPED = 221,
    INSERT_GESTURE = 222,
    FILE_READ_FAILED = 230,
    FILE_READ_RECOVERED = 231
};

/** The report name of a code; "UNKNOWN" for a code without one. */
const char* diagnosticsEventName (uint16_t code) noexcept;

/** One logged event: 16 bytes. */
struct DiagnosticsEvent
{
    uint32_t timeMs = 0;   // milliseconds since the ring's base time (wrapping)
    uint16_t code = 0;     // 0 marks a slot never written
    int16_t a = 0;
    int16_t b = 0;
    float value = 0.0f;
};

static_assert (sizeof (DiagnosticsEvent) == 16, "a diagnostics event is 16 bytes");

/** A fixed ring of the last 16384 events of one engine.

    push() is wait-free and may run on any thread, the audio thread included:
    one fetch-and-add claims a slot, plain stores fill it, one increment
    counts it. A reader may see a slot that is being written; the reports
    accept that.
*/
struct DiagnosticsEventRing
{
    static constexpr uint32_t capacity = 16384;
    static constexpr uint32_t indexMask = capacity - 1;

    DiagnosticsEventRing() noexcept;

    /** Appends one event; a and b keep their low 16 bits. */
    void push (uint16_t code, int a, int b, float value) noexcept;

    DiagnosticsEvent events[capacity];
    std::atomic<uint32_t> writeIndex { 0 };
    std::atomic<uint32_t> totalCount { 0 };
    uint32_t baseTimeMs = 0;
};
