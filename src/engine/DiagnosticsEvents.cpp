/*
 * Maps event codes to the names the reports print, and appends events to an engine's ring. The
 * ring's constructor fixes a base time. Each push then claims a slot with one atomic increment of
 * writeIndex, fills the slot with the time since that base and the caller's fields, and afterwards
 * bumps totalCount. Readers learn how many events exist from totalCount.
 */
#include "DiagnosticsEvents.h"

#include "platform/Platform.h"

const char* diagnosticsEventName (uint16_t code) noexcept
{
    // Every named enumerator has a case here; a code added to the enum needs its own case, or its
    // events are printed as "UNKNOWN".
    switch (code)
    {
        case APP_STARTED:         return "APP_STARTED";
        case CLEAN_EXIT:          return "CLEAN_EXIT";
        case PREPARED:            return "PREPARED";
        case RATE_CHANGED:        return "RATE_CHANGED";
        case STATE_LOADED:        return "STATE_LOADED";
        case STATE_SAVED:         return "STATE_SAVED";
        case BUS_LAYOUT:          return "BUS_LAYOUT";
        case AUDIO_DEVICE_OPENED: return "AUDIO_DEVICE_OPENED";
        case AUDIO_DEVICE_FAILED: return "AUDIO_DEVICE_FAILED";
        case AUDIO_DROPOUT:       return "AUDIO_DROPOUT";
        case SCAN_STARTED:        return "SCAN_STARTED";
        case SCAN_FINISHED:       return "SCAN_FINISHED";
        case NAN_DETECTED:        return "NAN_DETECTED";
        case NAN_NUCLEAR_RESET:   return "NAN_NUCLEAR_RESET";
        case OVERLOAD:            return "OVERLOAD";
        case OVERSIZED_BLOCK:     return "OVERSIZED_BLOCK";
        case ENGINE_RESET:        return "ENGINE_RESET";
        case STEREO_LINK:         return "STEREO_LINK";
        case CONSOLE_RESET:       return "CONSOLE_RESET";
        case BULK_START:          return "BULK_START";
        case BULK_END:            return "BULK_END";
        case QUALITY_CHANGED:     return "QUALITY_CHANGED";
        case OS_INIT:             return "OS_INIT";
        case PLUGIN_LOADED:       return "PLUGIN_LOADED";
        case PLUGIN_REMOVED:      return "PLUGIN_REMOVED";
        case PLUGIN_FAULTED:      return "PLUGIN_FAULTED";
        case ROUTING_CHANGED:     return "ROUTING_CHANGED";
        case SLOT_COUNT:          return "SLOT_COUNT";
        case TAPE_ENABLED:        return "TAPE_ENABLED";
        case PATCH_SAVED:         return "PATCH_SAVED";
        case PATCH_LOADED:        return "PATCH_LOADED";
        case PATCH_RESET:         return "PATCH_RESET";
        case RENDER_REQUESTED:    return "RENDER_REQUESTED";
        case RENDER_DIALOG_SHOWN: return "RENDER_DIALOG_SHOWN";
        case RENDER_FINISHED:     return "RENDER_FINISHED";
        case RENDER_CANCELLED:    return "RENDER_CANCELLED";
        case RENDER_FAILED:       return "RENDER_FAILED";
        case TAPE_SPEED_CLICKED:  return "TAPE_SPEED_CLICKED";
        case TAPE_SPEED_REVERTED: return "TAPE_SPEED_REVERTED";
        case SESSION_SAVED:       return "SESSION_SAVED";
        case SESSION_LOADED:      return "SESSION_LOADED";
        case SESSION_LOAD_FAILED: return "SESSION_LOAD_FAILED";
        case UNIT_ROLLED:         return "UNIT_ROLLED";
        case UNIT_APPLIED:        return "UNIT_APPLIED";
        case UNIT_SAVED:          return "UNIT_SAVED";
        case PASS_ADDED:          return "PASS_ADDED";
        case PASS_REMOVED:        return "PASS_REMOVED";
        case PASS_MODE:           return "PASS_MODE";
        case PASS_LOCKED:         return "PASS_LOCKED";
        case PASS_CLEARED:        return "PASS_CLEARED";
        case ARM_CHANGED:         return "ARM_CHANGED";
        case SECTION_ADDED:       return "SECTION_ADDED";
        case SECTION_REMOVED:     return "SECTION_REMOVED";
        case SNAPSHOT_STORED:     return "SNAPSHOT_STORED";
        case SNAPSHOT_CLEARED:    return "SNAPSHOT_CLEARED";
        case SECTION_LOCKED:      return "SECTION_LOCKED";
        case SECTION_SCOPED_REC:  return "SECTION_SCOPED_REC";
        case TRANSPORT_PLAY:      return "TRANSPORT_PLAY";
        case TRANSPORT_STOP:      return "TRANSPORT_STOP";
        case TRANSPORT_LOCATE:    return "TRANSPORT_LOCATE";
        case SESSION_LENGTH:      return "SESSION_LENGTH";
        case AUTO_WRITE_FIRST:    return "AUTO_WRITE_FIRST";
        case UNDO_REQUESTED:      return "UNDO_REQUESTED";
        case UNDO_LANE_CLEARED:   return "UNDO_LANE_CLEARED";
        case UNDO_SKIPPED:        return "UNDO_SKIPPED";
        case GLOBAL_TOGGLE:       return "GLOBAL_TOGGLE";
        case CHANNEL_COUNT:       return "CHANNEL_COUNT";
        case BASE_COMMITTED:      return "BASE_COMMITTED";
        case INSERT_DROPPED:      return "INSERT_DROPPED";
        case INSERT_GESTURE:      return "INSERT_GESTURE";
        case FILE_READ_FAILED:    return "FILE_READ_FAILED";
        case FILE_READ_RECOVERED: return "FILE_READ_RECOVERED";
        default:                  break;
    }

    // Reached for 0, the never-written slot mark, and for any number between or beyond the listed
    // codes, e.g. 3 or 999.
    return "UNKNOWN";
}

// Taken once per ring, so every timeMs in it counts from the moment this engine's ring was built.
DiagnosticsEventRing::DiagnosticsEventRing() noexcept
    : baseTimeMs (Platform::getMillisecondClock())
{
}

void DiagnosticsEventRing::push (uint16_t code, int a, int b, float value) noexcept
{
    // Relaxed is enough because the counter only hands out distinct indices; two threads pushing
    // at once never get the same value.
    const auto index = writeIndex.fetch_add (1, std::memory_order_relaxed);
    // capacity is a power of two, so masking is the modulo: index 16385 & 16383 = 1, overwriting
    // the event written 16384 pushes earlier. Because 16384 divides 2^32, the sequence stays in
    // order when writeIndex itself wraps.
    auto& slot = events[index & indexMask];

    const auto now = Platform::getMillisecondClock();

    slot.value = value;
    // Stored as a 32-bit offset from the base time rather than an absolute clock reading; the
    // field wraps as the header notes.
    slot.timeMs = now - baseTimeMs;
    slot.code = code;
    // Only the low 16 bits survive, read back as signed. For example, 70000 & 0xFFFF = 4464, 40000
    // reads back as -25536, and -1 stays -1.
    slot.a = (int16_t) (uint16_t) (a & 0xFFFF);
    slot.b = (int16_t) (uint16_t) (b & 0xFFFF);

    // The release increment comes after the slot stores, so a reader that acquires this count sees
    // those stores. It counts every push ever made, so it can exceed capacity; the ring then holds
    // only the newest 16384.
    totalCount.fetch_add (1, std::memory_order_release);
}
