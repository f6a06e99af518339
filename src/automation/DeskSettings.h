#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

/** What a console-state text sets on the desk, read out of its XML once:
    routes, sends, the tape send, insert bypasses and plug-in values, the
    tape's switches and drives, and the stereo links.

    A field the text does not name stays empty (an empty optional, or NaN
    for a number) and leaves the desk alone when applied. Filled where
    allocation is allowed; applying it allocates nothing, so that a render
    can put a section's desk in place at the block where the section starts.
*/
struct DeskSettings
{
    static constexpr float absent = std::numeric_limits<float>::quiet_NaN();

    struct Send
    {
        float level = absent;
        std::optional<bool> enabled, preFader;
        std::optional<int> busTarget;
    };

    struct Channel
    {
        std::optional<bool> routeToMaster, sendToTape;
        std::optional<uint8_t> busRouteMask;
        float tapeSendLevel = absent;
        Send sends[2];
    };

    struct Bus
    {
        std::optional<bool> routeToMaster;
        std::optional<uint8_t> busRouteMask;
    };

    /** One insert slot the text names. `flat` indexes the 300 slots:
        channel c slot s at c * 8 + s, bus b at 256 + b * 4 + s, aux return a
        at 288 + a * 4 + s, master at 296 + s. */
    struct Insert
    {
        int flat = 0;
        std::optional<bool> bypassed;
        std::vector<float> values;    // per plug-in parameter, 0..1; NaN: left alone
    };

    struct Tape
    {
        std::optional<bool> enabled;
        std::optional<int> mode, speed;

        // Both drive banks (dB, already limited to their ranges) ...
        bool banks = false;
        float bankTrackDriveDb[2][16];
        float bankOutputDriveDb[2] { absent, absent };

        // ... or, in older texts, the active bank only.
        float trackDriveDb[16];
        float outputDriveDb = absent;

        Tape()
        {
            for (auto& bank : bankTrackDriveDb)
                for (auto& v : bank)
                    v = absent;

            for (auto& v : trackDriveDb)
                v = absent;
        }
    };

    struct Links
    {
        bool present = false;
        int stereoLink = 0, fullLink = 0;    // one bit per channel pair
    };

    Channel channels[32];
    Bus buses[8];
    std::vector<Insert> inserts;    // in slot order, one entry per named slot
    Tape tape;
    Links links;
};
