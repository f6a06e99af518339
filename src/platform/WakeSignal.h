#pragma once

/** A wake-up call that any thread, the audio thread included, may give
    without ever waiting: signal() is one atomic step and, when a thread
    sleeps in wait(), one system call that wakes it; it takes no lock.
    Signals given while nobody waits are kept as one: the next wait()
    returns at once. One thread waits; any number signal. */
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    /** Wakes the waiting thread, or the next wait(). Never blocks; never
        allocates. Any thread. */
    void signal() noexcept;

    /** Sleeps until signal() or until timeoutMs have passed; true when
        signalled. The waiting thread only. */
    bool wait (int timeoutMs) noexcept;

private:
    struct Impl;
    alignas (16) unsigned char storage[64];
    Impl& impl() noexcept;

    WakeSignal (const WakeSignal&) = delete;
    WakeSignal& operator= (const WakeSignal&) = delete;
};
