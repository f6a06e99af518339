#pragma once

/** Processor time the message thread spends in each of the interface's
    timers, for the benchmark that runs the editor the way the application
    does. Off unless switched on: a scope then costs one relaxed load.
    Scopes run on the message thread only. */
namespace TimerCost
{
    enum class Timer
    {
        editorRefresh,   // the editor's 66 ms refresh tick
        meters,          // the meters moving every 33 ms
        tapePanel,       // the tape panel's reels and lamps
        transportBar,    // the transport bar's time display
        engine,          // the engine's own message-thread timer
        count
    };

    /** "editor_refresh", "meters", ... */
    const char* nameOf (Timer) noexcept;

    void setEnabled (bool) noexcept;

    /** Processor seconds spent in the timer since the last reset. */
    double secondsIn (Timer) noexcept;
    void reset() noexcept;

    class Scope
    {
    public:
        explicit Scope (Timer) noexcept;
        ~Scope();

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

    private:
        Timer timer;
        double startSeconds = -1.0;
    };
}
