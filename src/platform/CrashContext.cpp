/*
 * Keeps, for each thread, a record of the plug-in it is running, and turns it into crash report
 * text. A PluginCall fills the calling thread's record on construction and clears its running flag
 * on destruction. describeCrash runs on the crashing thread and reads that same thread-local
 * record, then formats it with Text into the caller's buffer without allocating.
 */
#include "CrashContext.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
    // 63 name bytes plus the terminating zero.
    constexpr size_t pluginNameBytes = 64;

    /** Trivially constructed and destroyed: a thread's first use costs it
        nothing (no allocation, no registration). */
    struct Record
    {
        bool running;             // a plug-in runs: the rest holds
        const char* threadRole;   // null: told by the thread itself
        const char* slot;
        char plugin[pluginNameBytes];
    };

    // Zero-initialised, so running starts false. Being thread_local, the signal handler sees only
    // the crashing thread's record.
    thread_local Record record {};

    /** Appends to a fixed buffer without allocating; what does not fit is cut. */
    struct Text
    {
        char* out;
        size_t capacity, length = 0;

        void add (const char* text) noexcept
        {
            // Stops one byte short of capacity to leave room for the terminator; with capacity 4,
            // "abcdef" becomes "abc". Needs capacity of at least 1, which describeCrash checks.
            for (; text != nullptr && *text != 0 && length + 1 < capacity; ++text)
                out[length++] = *text;

            out[length] = 0;
        }

        void add (long long value) noexcept
        {
            char digits[24];
            int count = 0;
            // Negates in unsigned arithmetic, so the most negative long long does not overflow.
            auto magnitude = value < 0 ? 0ull - (unsigned long long) value : (unsigned long long) value;

            do
            {
                // Digits are collected least significant first and emitted in reverse: 42 is
                // stored as '2','4' and written as "42".
                digits[count++] = (char) ('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0 && count < (int) sizeof (digits));

            if (value < 0)
                add ("-");

            while (count > 0)
            {
                const char digit[2] = { digits[--count], 0 };
                add (digit);
            }
        }
    };
}

namespace CrashContext
{
PluginCall::PluginCall (const char* threadRole, const char* slot, const char* pluginName) noexcept
{
    size_t i = 0;

    // Stops with i at the terminator's position: at most 63 bytes are copied.
    for (; pluginName != nullptr && pluginName[i] != 0 && i + 1 < pluginNameBytes; ++i)
        record.plugin[i] = pluginName[i];

    record.plugin[i] = 0;
    record.slot = slot;
    record.threadRole = threadRole;

    // Last: a crash in between finds the whole record or none.
    std::atomic_signal_fence (std::memory_order_release);
    record.running = true;
}

PluginCall::~PluginCall()
{
    std::atomic_signal_fence (std::memory_order_release);
    record.running = false;
}

const char* signalName (int signalNumber) noexcept
{
    switch (signalNumber)
    {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS:  return "SIGBUS";
        case SIGILL:  return "SIGILL";
        case SIGFPE:  return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGSYS:  return "SIGSYS";
        case SIGTRAP: return "SIGTRAP";
        default:      return "signal";
    }
}

size_t describeCrash (int signalNumber, char* text, size_t capacity) noexcept
{
    if (text == nullptr || capacity == 0)
        return 0;

    Text out { text, capacity };
    out.add ("Signal:      ");
    out.add (signalName (signalNumber));
    out.add (" (");
    out.add ((long long) signalNumber);
    out.add (")\nThread:      ");

    const bool running = record.running;
    // Pairs with the constructor's release fence. Once running reads true, the role, slot and name
    // stores are visible.
    std::atomic_signal_fence (std::memory_order_acquire);
    // A role is used only while a plug-in runs. Otherwise the thread is named by the
    // message-thread check below.
    const auto* role = running ? record.threadRole : nullptr;

    if (role != nullptr)
        out.add (role);
    else if (auto* messages = juce::MessageManager::getInstanceWithoutCreating(); messages != nullptr && messages->isThisTheMessageThread())
        out.add ("the message thread");
    else
        out.add ("a thread");

    // The name the thread gave itself, and the id the system lists it by.
    char name[17] {};
    ::prctl (PR_GET_NAME, name, 0, 0, 0);
    out.add (" (\"");
    out.add (name);
    out.add ("\", id ");
    // The kernel's thread id, as the system lists it, not the process id.
    out.add ((long long) ::syscall (SYS_gettid));
    out.add (")\nPlug-in:     ");

    if (running)
    {
        out.add ("\"");
        out.add (record.plugin);
        out.add ("\" in ");
        out.add (record.slot);
    }
    else
    {
        out.add ("none was running on this thread");
    }

    out.add ("\n");
    // Counts the bytes written, excluding the terminating zero.
    return out.length;
}
}
