/*
 * Tests how desk unit serials become text and come back, how unit files and the pinned unit file
 * are written and read, and how a unit is applied to an engine whose audio is running. Engines
 * come from AutomationTestRig, or are built directly where start-up adoption is tested. A unit's
 * effect is checked in several places: the unit character's serial, the tape deck's unit, the
 * console model's tape system record, probe readings of the stages, and counts of logged events by
 * code. Fixture tests delete the pinned unit file before and after each run and write their unit
 * files into a fresh folder. One test runs real blocks on an audio thread and uses a plugin that
 * watches the serial during a slow block, to show unit changes land between blocks.
 */
#include "platform/Platform.h"
#include "session/DeskUnits.h"
#include "support/AutomationTestRig.h"
#include "support/EngineAudioThread.h"
#include "support/FakePluginInstance.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <atomic>
#include <chrono>
#include <thread>

/*  Desk units: the serial text forms, the unit and pinned-unit files, the
    adoption of a pinned unit at start-up and applying units while the audio
    runs.
*/

namespace
{
    // The parent folder is created first so the write has somewhere to go. A failed write stops
    // only this helper through ASSERT_TRUE, and the calling test then fails.
    void writePinned (const juce::String& json)
    {
        const auto file = getPinnedUnitFile();
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (json));
    }

    // Tests take a count before a call and compare it with the count after, to see whether that
    // call logged an event of the code.
    int countWithCode (const ConsoleProcessor& engine, uint16_t code)
    {
        return (int) EngineTestHelpers::eventsWithCode (engine, code).size();
    }

    /** Every test starts without a pinned unit and leaves none behind. */
    class DeskUnits : public ::testing::Test
    {
    protected:
        // Deleting the file at both ends stops a pinned unit left by another test or run from
        // being adopted by engines built here.
        void SetUp() override { getPinnedUnitFile().deleteFile(); }
        void TearDown() override { getPinnedUnitFile().deleteFile(); }

        // Unit files written by a test go here, apart from the pinned file's own location.
        juce::File folder = TestEnvironment::freshFolder ("units");
    };
}

//==============================================================================
TEST (DeskUnitSerials, TextForms)
{
    // The hex form is always 16 upper-case digits. The decimal form reads the same 64 bits as a
    // signed number, so 0x8000000000000000 gives -9223372036854775808 and all ones gives -1.
    struct Row { uint64_t serial; const char* hex; const char* decimal; };
    const Row rows[] = {
        { 0, "0000000000000000", "0" },
        { 0x1A2B, "0000000000001A2B", "6699" },
        { 0x7fffffffffffffffull, "7FFFFFFFFFFFFFFF", "9223372036854775807" },
        { 0x8000000000000000ull, "8000000000000000", "-9223372036854775808" },
        { 0xffffffffffffffffull, "FFFFFFFFFFFFFFFF", "-1" },
        { 0xdeadbeef00c0ffeeull, "DEADBEEF00C0FFEE", "-2401053092599496722" },
    };

    for (const auto& row : rows)
    {
        EXPECT_EQ (toHexSerial (row.serial), row.hex);
        EXPECT_EQ (toUnitFileSerial (row.serial), row.decimal);
        // Reading the decimal text back must restore the exact bit pattern, so a negative string
        // maps to a serial with the top bit set.
        EXPECT_EQ (readUnitFileSerial (juce::var (row.decimal)), row.serial) << row.decimal;
    }
}

TEST (DeskUnitSerials, ReadingTakesTheLeadingDecimalNumber)
{
    struct Row { juce::var property; uint64_t serial; };
    // Leading spaces and a '+' are accepted and trailing letters are ignored. Text without digits,
    // an empty string and a void var all give 0. "-2" wraps to 0xFFFFFFFFFFFFFFFE. Text past the
    // signed 64-bit range clamps to 2^63 - 1 or to -2^63 (0x8000000000000000).
    const Row rows[] = {
        { juce::var ("  42abc"), 42 },
        { juce::var ("+7"), 7 },
        { juce::var ("-2"), 0xfffffffffffffffeull },
        { juce::var ("abc"), 0 },
        { juce::var (""), 0 },
        { juce::var(), 0 },
        { juce::var ((juce::int64) 1234567890123), 1234567890123ull },
        { juce::var (99), 99 },
        { juce::var ("99999999999999999999"), 0x7fffffffffffffffull },
        { juce::var ("-99999999999999999999"), 0x8000000000000000ull },
    };

    for (const auto& row : rows)
        EXPECT_EQ (readUnitFileSerial (row.property), row.serial) << row.property.toString();
}

//==============================================================================
TEST_F (DeskUnits, UnitFileIsCrlfJsonInOrderAndATopBitSerialComesBack)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // The console serial has its top bit set, so the file must write it as a negative decimal and
    // still read it back.
    engine.applyUnitSerials (0x9000000000000001ull, 0x0123456789abcdefull);

    const auto file = folder.getChildFile (defaultUnitFileName (engine.getUnitCharacter().serial));
    // The default name uses the 16-digit hex form of the console serial.
    EXPECT_EQ (file.getFileName(), "Zorv Console Unit - 9000000000000001.json");
    ASSERT_TRUE (engine.saveUnitFile (file, file.getFileNameWithoutExtension()));
    EXPECT_EQ (countWithCode (engine, UNIT_SAVED), 1);
    // The event's 'a' field holds the low 16 bits of the console serial: 0x9000000000000001 gives
    // 0x0001.
    EXPECT_EQ (EngineTestHelpers::eventsWithCode (engine, UNIT_SAVED)[0].a, 0x0001);

    const auto text = file.loadFileAsString();
    // The text uses CRLF line breaks and keys in a fixed order. Serials are quoted signed
    // decimals: 0x9000000000000001 is -8070450532247928831 and 0x0123456789abcdef is
    // 81985529216486895.
    EXPECT_EQ (text,
               "{\r\n"
               "  \"ZorvFileType\": \"Zorv Console Unit\",\r\n"
               "  \"consoleSerial\": \"-8070450532247928831\",\r\n"
               "  \"tapeSerial\": \"81985529216486895\",\r\n"
               "  \"tolEngineVer\": 1,\r\n"
               "  \"name\": \"Zorv Console Unit - 9000000000000001\"\r\n"
               "}");

    AutomationTestRig otherRig;
    auto& other = otherRig.console();
    // A second engine loads the file. The tape serial must reach both the deck's unit and the
    // console model's tape record.
    ASSERT_TRUE (other.loadUnitFile (file));
    EXPECT_EQ (other.getUnitCharacter().serial, 0x9000000000000001ull);
    EXPECT_EQ (other.getTapeDeck().unit.serial, 0x0123456789abcdefull);
    EXPECT_EQ (other.getConsoleModel().tapeSystem.serial, 0x0123456789abcdefull);
}

// Each row starts a fresh engine on the old serials, loads one file, and checks the serials and
// the UNIT_APPLIED count. A zero or missing serial keeps that part of the unit. Both zero, a wrong
// or missing file type, or any number the parser cannot hold refuses the whole file and changes
// nothing.
TEST_F (DeskUnits, LoadingAUnitFile)
{
    struct Row
    {
        const char* name;
        const char* json;
        bool accepted;
        uint64_t console, tape;   // expected afterwards
    };

    // These are distinct and non-zero, so a row that keeps a serial can be told apart from one
    // that sets it.
    constexpr uint64_t oldConsole = 111, oldTape = 222;
    const Row rows[] = {
        { "serials as strings", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tapeSerial":"6"})", true, 5, 6 },
        { "a serial as a number", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":5,"tapeSerial":"6"})", true, 5, 6 },
        { "tape serial 0 keeps the tape", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"77","tapeSerial":"0"})", true, 77, oldTape },
        { "console serial missing keeps the console", R"({"ZorvFileType":"Zorv Console Unit","tapeSerial":"9"})", true, oldConsole, 9 },
        { "both serials 0", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"0","tapeSerial":"0"})", false, oldConsole, oldTape },
        { "another file type", R"({"ZorvFileType":"Zorv Tape Unit","consoleSerial":"5","tapeSerial":"6"})", false, oldConsole, oldTape },
        { "no file type", R"({"consoleSerial":"5"})", false, oldConsole, oldTape },
        { "an array", R"([1, 2, 3])", false, oldConsole, oldTape },
        { "not JSON", "consoleSerial = 5", false, oldConsole, oldTape },
        { "empty", "", false, oldConsole, oldTape },
        { "nested far too deep", nullptr, false, oldConsole, oldTape },
        // Numbers the framework's parser would add up past 64 bits (the
        // second is what the fuzzer found: a '-' before a quoted serial).
        { "a number of 20 digits", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":12345678901234567890})", false, oldConsole, oldTape },
        { "a minus before a string", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial": -"8070450532247928831"})", false, oldConsole, oldTape },
        { "18 digits still read", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":123456789012345678,"tapeSerial":"6"})", true, 123456789012345678ull, 6 },
        // A number the parser holds exactly is read, up to 2^63 - 1; 2^63 and
        // beyond would overflow its 64-bit sum.
        { "19 digits read", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":1234567890123456789,"tapeSerial":"6"})", true, 1234567890123456789ull, 6 },
        { "2^63 - 1 read", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":9223372036854775807,"tapeSerial":"6"})", true, 0x7FFFFFFFFFFFFFFFull, 6 },
        { "2^63 - 1 with leading zeros", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":0009223372036854775807})", true, 0x7FFFFFFFFFFFFFFFull, oldTape },
        { "2^63", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":9223372036854775808,"tapeSerial":"6"})", false, oldConsole, oldTape },
        { "-2^63", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":-9223372036854775808,"tapeSerial":"6"})", false, oldConsole, oldTape },
        { "2^64 - 1", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":18446744073709551615,"tapeSerial":"6"})", false, oldConsole, oldTape },
        // An exponent past 32 bits (found by fuzzing), and what stays readable around it
        { "an exponent past 32 bits", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tolEngineVer":753778e2222222222222222222})", false, oldConsole, oldTape },
        { "an exponent of ten digits", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tolEngineVer":753778e2222222222})", false, oldConsole, oldTape },
        { "a negative exponent past 32 bits", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tolEngineVer":1.5E-0002147483649})", false, oldConsole, oldTape },
        { "an exponent of nine digits", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tolEngineVer":7e-000999999999})", true, 5, oldTape },
        { "a long fraction", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"5","tolEngineVer":1.12345678901234567890123456789})", true, 5, oldTape },
    };

    // Deep enough to overflow the stack of a parser that simply recurses.
    const auto deep = "{\"ZorvFileType\":\"Zorv Console Unit\",\"consoleSerial\":\"5\",\"x\":"
                    + juce::String::repeatedString ("[", 400000) + juce::String::repeatedString ("]", 400000) + "}";

    // A new rig per row keeps serials and logged events from carrying over between rows.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        AutomationTestRig rig;
        auto& engine = rig.console();
        engine.applyUnitSerials (oldConsole, oldTape);
        // The baseline is taken after the starting serials are applied, so only the load's own
        // UNIT_APPLIED event is counted.
        const int applied = countWithCode (engine, UNIT_APPLIED);

        const auto file = folder.getChildFile ("unit.json");
        // A null json selects the string nested 400000 levels deep.
        ASSERT_TRUE (file.replaceWithText (row.json != nullptr ? juce::String (row.json) : deep));
        EXPECT_EQ (engine.loadUnitFile (file), row.accepted);
        EXPECT_EQ (engine.getUnitCharacter().serial, row.console);
        EXPECT_EQ (engine.getTapeDeck().unit.serial, row.tape);
        // The deck's unit and the model's tape record must agree after the load, whether it was
        // accepted or refused.
        EXPECT_EQ (engine.getConsoleModel().tapeSystem.serial, row.tape);
        EXPECT_EQ (countWithCode (engine, UNIT_APPLIED), applied + (row.accepted ? 1 : 0));
    }

    AutomationTestRig rig;
    // A file that does not exist is refused.
    EXPECT_FALSE (rig.console().loadUnitFile (folder.getChildFile ("absent.json")));
}

TEST_F (DeskUnits, AppliedUnitReachesTheStagesAndTheTape)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    engine.applyUnitSerials (0x5eed, 0x7a9e);

    // A character derived independently from the same serial gives the values the engine's stages
    // should hold.
    ConsoleUnitCharacter expected;
    expected.serial = 0x5eed;
    expected.derive();

    // The comparisons are exact on doubles, so each stage must apply the same scale factor to the
    // same derived value: 2.5 for the opto colour bias and 0.8 for its threshold offset.
    EXPECT_EQ (ConsoleProbe::channelSection (engine).readings (5).optoColourBias, expected.channel[5].c1 * 2.5);
    EXPECT_EQ (ConsoleProbe::channelSection (engine).readings (5).optoThresholdOffsetDb, expected.channel[5].c0 * 0.8);
    EXPECT_EQ (ConsoleProbe::channelSection (engine).readings (31).colourBias, expected.channel[31].c1);
    const auto bus = ConsoleProbe::busSection (engine).readings (3);
    EXPECT_EQ (bus.inputBias, expected.bus[3].t6);
    EXPECT_EQ (bus.compressorThresholdOffsetDb, expected.bus[3].t4 * 0.3);
    const auto master = ConsoleProbe::masterSection (engine).readings();
    EXPECT_EQ (master.inputBias, expected.master.t6);
    // The aux returns take the master's input bias scaled by 0.6. The master's compressor and
    // limiter threshold offsets use t4 scaled by 0.3 and 0.15.
    EXPECT_EQ (ConsoleProbe::auxReturnSection (engine).readings (1).inputBias, expected.master.t6 * 0.6);
    EXPECT_EQ (master.compressorThresholdOffsetDb, expected.master.t4 * 0.3);
    EXPECT_EQ (master.limiterThresholdOffsetDb, expected.master.t4 * 0.15);

    // Rolling gives new serials on both units and keeps the tape record in step.
    const auto console = engine.getUnitCharacter().serial, tape = engine.getTapeDeck().unit.serial;
    // A roll replaces both serials. The console serial must never come out as 0.
    engine.rollNewUnit();
    EXPECT_NE (engine.getUnitCharacter().serial, console);
    EXPECT_NE (engine.getTapeDeck().unit.serial, tape);
    EXPECT_NE (engine.getUnitCharacter().serial, 0u);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.serial, engine.getTapeDeck().unit.serial);
    ASSERT_EQ (countWithCode (engine, UNIT_ROLLED), 1);
    // The event's fields are 16 bits wide: they carry the serial's bits.
    EXPECT_EQ ((uint16_t) EngineTestHelpers::eventsWithCode (engine, UNIT_ROLLED)[0].a, (uint16_t) engine.getUnitCharacter().serial);
    EXPECT_EQ ((uint16_t) EngineTestHelpers::eventsWithCode (engine, UNIT_ROLLED)[0].b, (uint16_t) (engine.getUnitCharacter().serial >> 16));
    // A roll must not leave the audio suspended.
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());

    // The next state carries the rolled tape serial.
    juce::MemoryBlock state;
    // The saved state's TAPE_SYSTEM element stores the serial as hex, read back here with
    // getHexValue64.
    engine.getStateInformation (state);
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ ((uint64_t) xml->getChildByName ("TAPE_SYSTEM")->getStringAttribute ("serial").getHexValue64(),
               engine.getTapeDeck().unit.serial);
}

//==============================================================================
namespace
{
    /** Reads the console serial at both ends of a slow block: a unit change
        that landed inside a block shows as two different readings. */
    class SerialWatchingPlugin final : public StubPluginInstance
    {
    public:
        // The plugin reads the serial at the start and end of each block and sleeps 20 ms in
        // between. Its 'inside' flag lets the test aim a unit change at a running block.
        explicit SerialWatchingPlugin (const ConsoleProcessor& e) : engine (e) {}

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            const auto atStart = engine.getUnitCharacter().serial;
            inside = true;
            // The sleep widens the window, so a change that did not wait for the running block
            // would show as two different readings.
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            inside = false;

            if (engine.getUnitCharacter().serial != atStart)
                ++changedInsideBlock;

            ++blocks;
        }

        using StubPluginInstance::processBlock;

        // The engine is held by reference and is read from the audio thread.
        const ConsoleProcessor& engine;
        // These are atomic because the audio thread writes them while the test thread reads them.
        std::atomic<bool> inside { false };
        std::atomic<int> blocks { 0 }, changedInsideBlock { 0 };
    };
}

TEST_F (DeskUnits, UnitChangesWaitForTheRunningBlock)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    auto plugin = std::make_unique<SerialWatchingPlugin> (engine);
    auto& watcher = *plugin;
    auto& slot = *engine.getInsertSlot (InsertLocationType::channel, 0, 0);
    slot.reset();
    slot.instance = std::move (plugin);

    // From here the engine runs blocks on its own thread, which calls the plugin in channel 1's
    // first insert slot.
    auto audio = std::make_unique<EngineAudioThread> (engine, AutomationTestRig::blockSize);

    for (int round = 0; round < 6; ++round)
    {
        // The test waits up to about 2 s for a block to be inside its sleep, so the next change is
        // made while that block runs.
        for (int i = 0; i < 2000 && ! watcher.inside; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // Rounds alternate between applying serials and rolling, so both ways of changing the unit
        // meet a running block.
        if (round % 2 == 0)
            engine.applyUnitSerials (1000 + (uint64_t) round, 0);
        else
            engine.rollNewUnit();

        // After each change the audio must be running again, not left suspended.
        EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());
    }

    const int blocksAfter = watcher.blocks.load();

    // The test waits for at least one more block to finish, which shows the audio resumed after
    // all six changes.
    for (int i = 0; i < 2000 && watcher.blocks.load() <= blocksAfter; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Stopping the audio thread before the checks leaves no block running while the counts are
    // read.
    audio.reset();

    EXPECT_GT (watcher.blocks.load(), blocksAfter) << "the audio runs again after the changes";
    // No block ever saw the serial change, so each change waited for the running block to finish.
    EXPECT_EQ (watcher.changedInsideBlock.load(), 0);
}

//==============================================================================
TEST_F (DeskUnits, PinnedUnitIsAdoptedAtStartUp)
{
    struct Row
    {
        const char* name;
        const char* json;       // nullptr: no file
        bool adopted;           // isPinnedUnitAdopted
        bool applied;           // the new engine carries the serials
    };

    // A consoleSerial of "-5" means 0xFFFFFFFFFFFFFFFB. A missing autoAdopt counts as on. A
    // foreign file type is still reported as adopted but is not applied. Zero serials, a damaged
    // file or no file mean it is neither adopted nor applied.
    const Row rows[] = {
        { "pinned, adopt on", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"-5","tapeSerial":"77","tolEngineVer":1,"autoAdopt":true})", true, true },
        { "no autoAdopt counts as on", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"-5","tapeSerial":"77"})", true, true },
        { "adopt off", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"-5","tapeSerial":"77","autoAdopt":false})", false, false },
        { "another file type", R"({"ZorvFileType":"Something","consoleSerial":"-5","tapeSerial":"77","autoAdopt":true})", true, false },
        { "no serial", R"({"ZorvFileType":"Zorv Console Unit","consoleSerial":"0","tapeSerial":"0"})", false, false },
        { "damaged", "{\"ZorvFileType\":", false, false },
        { "no file", nullptr, false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The fixture clears the pinned file only between tests, so each row removes it again.
        getPinnedUnitFile().deleteFile();

        if (row.json != nullptr)
            writePinned (row.json);

        EXPECT_EQ (isPinnedUnitAdopted(), row.adopted);

        // Each row builds a new engine directly, so adoption happens in the constructor.
        auto owned = std::make_unique<ConsoleProcessor>();
        auto& engine = *owned;
        // Whether or not the pinned unit is adopted, the engine starts with a non-zero serial.
        EXPECT_NE (engine.getUnitCharacter().serial, 0u);
        EXPECT_EQ (engine.getUnitCharacter().serial == (uint64_t) -5, row.applied);
        EXPECT_EQ (engine.getConsoleModel().tapeSystem.serial == 77, row.applied);

        // The tape unit takes the serial at the first preparation.
        engine.prepareToPlay (48000.0, 256);
        // Until prepareToPlay, only the console model's tape record has the pinned tape serial.
        // After it, the deck's unit has it too.
        EXPECT_EQ (engine.getTapeDeck().unit.serial == 77, row.applied);
        EXPECT_NE (engine.getTapeDeck().unit.serial, 0u);
    }
}

TEST_F (DeskUnits, PinRecallAndNewUnitEachLaunch)
{
    // Without a pinned file nothing is recalled and none is created.
    setNewUnitEachLaunch();
    // Setting a new unit each launch without a pinned file must not create one.
    EXPECT_FALSE (getPinnedUnitFile().exists());
    EXPECT_FALSE (hasPinnedUnit());

    AutomationTestRig rig;
    auto& engine = rig.console();
    // With no pinned file there is nothing to recall.
    EXPECT_FALSE (engine.recallPinnedUnit());

    engine.applyUnitSerials (0xf00000000000abcdull, 0x42);
    ASSERT_TRUE (engine.pinCurrentUnit());
    // The pinned file has the unit file's layout but adds autoAdopt and has no name.
    // 0xf00000000000abcd is written as -1152921504606802995, and tape 0x42 as 66.
    EXPECT_EQ (getPinnedUnitFile().loadFileAsString(),
               "{\r\n"
               "  \"ZorvFileType\": \"Zorv Console Unit\",\r\n"
               "  \"consoleSerial\": \"-1152921504606802995\",\r\n"
               "  \"tapeSerial\": \"66\",\r\n"
               "  \"tolEngineVer\": 1,\r\n"
               "  \"autoAdopt\": true\r\n"
               "}");
    EXPECT_TRUE (hasPinnedUnit());
    EXPECT_TRUE (isPinnedUnitAdopted());

    engine.rollNewUnit();
    // After a roll, the recall restores both pinned serials.
    EXPECT_TRUE (engine.recallPinnedUnitIfValid());
    EXPECT_EQ (engine.getUnitCharacter().serial, 0xf00000000000abcdull);
    EXPECT_EQ (engine.getTapeDeck().unit.serial, 0x42u);

    // Each launch a new unit: the serials stay, adoption goes.
    setNewUnitEachLaunch();
    EXPECT_TRUE (hasPinnedUnit());
    // Choosing a new unit each launch rewrites the file with autoAdopt false and keeps the
    // serials.
    EXPECT_FALSE (isPinnedUnitAdopted());
    const auto pinned = readUnitJson (getPinnedUnitFile());
    EXPECT_EQ (readUnitFileSerial (pinned["consoleSerial"]), 0xf00000000000abcdull);
    EXPECT_FALSE ((bool) pinned["autoAdopt"]);

    // A pinned file of another type: only the plain recall applies it.
    writePinned (R"({"ZorvFileType":"Other","consoleSerial":"12","tapeSerial":"0"})");
    engine.rollNewUnit();
    const auto rolled = engine.getUnitCharacter().serial;
    // The checked recall refuses the foreign type and leaves the rolled serial. The plain recall
    // then applies the console serial 12 anyway, and tapeSerial 0 keeps the tape.
    EXPECT_FALSE (engine.recallPinnedUnitIfValid());
    EXPECT_EQ (engine.getUnitCharacter().serial, rolled);
    EXPECT_TRUE (engine.recallPinnedUnit());
    EXPECT_EQ (engine.getUnitCharacter().serial, 12u);
}

TEST_F (DeskUnits, UnitsFolderIsCreatedInDocuments)
{
    // The units folder must exist after this call, at Documents/Zorv Units/Console, with Documents
    // taken from the platform's known folder.
    const auto units = getUnitsFolder();
    EXPECT_TRUE (units.isDirectory());
    EXPECT_EQ (units.getFileName(), "Console");
    EXPECT_EQ (units.getParentDirectory().getFileName(), "Zorv Units");
    EXPECT_EQ (units.getParentDirectory().getParentDirectory(),
               Platform::getKnownFolder (Platform::KnownFolder::documents));
}
