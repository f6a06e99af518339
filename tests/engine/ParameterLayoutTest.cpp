/*
 * Checks the engine's automatable parameter layout against hand-written expectations. The fixture
 * builds one ConsoleProcessor for the whole suite and deletes it at the end. Every test reads
 * parameters from that single instance, so none may change a value the others read as a default.
 * layoutRows describes sample strips through the helpers fl, sw and ch. Each row fixes a
 * parameter's id, name, class, range, step, skew, default and choice texts. Other tests check the
 * total count, the registration order and index offsets of each family, which ids must not exist,
 * where levels sit in normalised travel, and the defaults of a fresh desk.
 */
#include "console/ConsoleProcessor.h"

#include <gtest/gtest.h>

namespace
{
    struct EngineFixture : public ::testing::Test
    {
        // The release hands a raw pointer to the static member, and TearDownTestSuite is what
        // deletes it.
        static void SetUpTestSuite() { engine = std::make_unique<ConsoleProcessor>().release(); }
        static void TearDownTestSuite() { delete engine; engine = nullptr; }

        // Returns nullptr for an id the state does not hold, which the missing-id checks rely on.
        static juce::RangedAudioParameter* parameter (const juce::String& id)
        {
            return engine->getParameterState().getParameter (id);
        }

        static ConsoleProcessor* engine;
    };

    ConsoleProcessor* EngineFixture::engine = nullptr;

    using ParameterLayoutTest = EngineFixture;

    // Picks which JUCE parameter class a row must be, and which checks apply to it.
    enum class Kind { floating, boolean, choice };

    struct Row
    {
        const char* id;
        const char* name;
        Kind kind;
        // These are the NormalisableRange fields. For switches and choices, only start and end are
        // compared.
        float start, end, interval, skew;
        float defaultValue;            // real value; choice index; 0/1 for switches
        std::vector<const char*> choices;
    };

    // JUCE maps a value v to ((v − start) / (end − start))^skew. With a −60..12 range, 0 dB gives
    // 60/72, and (60/72)^3.8018 = 0.5, so unity sits at mid-travel.
    constexpr float faderSkew = 3.8017836f;
    // On the −60..0 send range, −18 dB gives 42/60 = 0.7, and 0.7^1.9434 = 0.5, so −18 dB sits at
    // mid-travel.
    constexpr float sendSkew = 1.9433581f;

    // The default skew of 1 gives a linear range.
    Row fl (const char* id, const char* name, float start, float end, float interval, float def, float skew = 1.0f)
    {
        return { id, name, Kind::floating, start, end, interval, skew, def, {} };
    }

    Row sw (const char* id, const char* name, bool def)
    {
        // A switch is range 0..1 in steps of 1, with a default of 1 for on and 0 for off.
        return { id, name, Kind::boolean, 0, 1, 1, 1, def ? 1.0f : 0.0f, {} };
    }

    Row ch (const char* id, const char* name, std::vector<const char*> choices, int def)
    {
        // The range runs over choice indices, so four choices give 0..3.
        return { id, name, Kind::choice, 0, (float) choices.size() - 1, 1, 1, (float) def, std::move (choices) };
    }

    // Every row of every strip kind, on the strips that begin and end each family.
    std::vector<Row> layoutRows()
    {
        return {
            fl ("ch0_inputTrimDb", "Ch 1 Input Trim", -18, 18, 0.1f, 0),
            fl ("ch0_fader", "Ch 1 Fader", -60, 12, 0.1f, 0, faderSkew),
            fl ("ch0_pan", "Ch 1 Pan", -100, 100, 1, 0),
            sw ("ch0_mute", "Ch 1 Mute", false),
            sw ("ch0_solo", "Ch 1 Solo", false),
            fl ("ch0_aux1", "Ch 1 Aux 1", -60, 0, 0.1f, -60, sendSkew),
            fl ("ch0_aux2", "Ch 1 Aux 2", -60, 0, 0.1f, -60, sendSkew),
            sw ("ch0_aux1_pre", "Ch 1 Aux 1 Pre", false),
            sw ("ch0_aux2_pre", "Ch 1 Aux 2 Pre", false),
            sw ("ch0_aux1_on", "Ch 1 Aux 1 On", false),
            sw ("ch0_aux2_on", "Ch 1 Aux 2 On", false),
            ch ("ch0_preampMode", "Ch 1 Preamp Mode", { "Clean", "Warm", "Hot", "Valve" }, 0),
            fl ("ch0_preampTrim", "Ch 1 Preamp Trim", -18, 18, 0.1f, 0),
            fl ("ch0_comp", "Ch 1 Comp", 0, 1, 0.01f, 0),
            ch ("ch0_eq_hpf", "Ch 1 EQ HPF", { "Off", "30", "50", "80", "120" }, 0),
            ch ("ch0_eq_low_freq", "Ch 1 EQ Low Freq", { "35", "60", "100", "220", "350" }, 2),
            fl ("ch0_eq_low_gain", "Ch 1 EQ Low Gain", -12, 12, 0.1f, 0),
            ch ("ch0_eq_mid_freq", "Ch 1 EQ Mid Freq", { "700", "1.5k", "3k", "6k", "8k" }, 2),
            fl ("ch0_eq_mid_gain", "Ch 1 EQ Mid Gain", -12, 12, 0.1f, 0),
            ch ("ch0_eq_high_freq", "Ch 1 EQ High Shelf Freq", { "8k", "10k", "12k", "16k" }, 0),
            fl ("ch0_eq_high_gain", "Ch 1 EQ High Shelf Gain", -12, 12, 0.1f, 0),
            sw ("ch0_ins0_bypass", "Ch 1 Ins 1 Bypass", false),
            sw ("ch31_ins7_bypass", "Ch 32 Ins 8 Bypass", false),
            fl ("ch31_fader", "Ch 32 Fader", -60, 12, 0.1f, 0, faderSkew),

            fl ("bus0_fader", "Bus 1 Fader", -60, 12, 0.1f, 0, faderSkew),
            fl ("bus0_panL", "Bus 1 Pan L", -100, 100, 1, -100),
            fl ("bus0_panR", "Bus 1 Pan R", -100, 100, 1, 100),
            sw ("bus0_mute", "Bus 1 Mute", false),
            sw ("bus0_solo", "Bus 1 Solo", false),
            ch ("bus0_eq_hpf", "Bus 1 EQ HPF", { "Off", "30", "50", "80", "120" }, 0),
            fl ("bus0_eq_low_freq", "Bus 1 EQ Low Freq", 40, 500, 1, 100),
            fl ("bus0_eq_low_gain", "Bus 1 EQ Low Gain", -12, 12, 0.1f, 0),
            fl ("bus0_eq_mid_freq", "Bus 1 EQ Mid Freq", 200, 8000, 1, 1000),
            fl ("bus0_eq_mid_gain", "Bus 1 EQ Mid Gain", -12, 12, 0.1f, 0),
            fl ("bus0_eq_high_freq", "Bus 1 EQ High Freq", 1500, 20000, 1, 8000),
            fl ("bus0_eq_high_gain", "Bus 1 EQ High Gain", -12, 12, 0.1f, 0),
            sw ("bus0_eq_bypass", "Bus 1 EQ Bypass", true),
            fl ("bus0_comp_threshold", "Bus 1 Comp Threshold", -30, 0, 0.5f, 0),
            ch ("bus0_comp_ratio", "Bus 1 Comp Ratio", { "2:1", "4:1", "10:1", "20:1" }, 0),
            ch ("bus0_comp_attack", "Bus 1 Comp Attack", { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms" }, 2),
            ch ("bus0_comp_release", "Bus 1 Comp Release", { "0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto" }, 4),
            fl ("bus0_comp_makeup", "Bus 1 Comp Makeup", 0, 20, 0.5f, 0),
            fl ("bus0_comp_mix", "Bus 1 Comp Mix", 0, 100, 1, 100),
            sw ("bus0_comp_bypass", "Bus 1 Comp Bypass", true),
            ch ("bus0_comp_sc_hpf", "Bus 1 Comp SC HPF", { "Off", "60 Hz", "90 Hz", "150 Hz", "300 Hz" }, 0),
            sw ("bus0_ins0_bypass", "Bus 1 Ins 1 Bypass", false),
            sw ("bus7_ins3_bypass", "Bus 8 Ins 4 Bypass", false),

            fl ("master_trim", "Master Output", -60, 12, 0.1f, 0, faderSkew),
            fl ("master_panL", "Master Pan L", -100, 100, 1, -100),
            fl ("master_panR", "Master Pan R", -100, 100, 1, 100),
            sw ("master_mute", "Master Mute", false),
            ch ("master_eq_hpf", "Master EQ HPF", { "Off", "30", "50", "80", "120" }, 0),
            fl ("master_eq_low_freq", "Master EQ Low Freq", 40, 500, 1, 100),
            fl ("master_eq_low_gain", "Master EQ Low Gain", -12, 12, 0.1f, 0),
            fl ("master_eq_mid_freq", "Master EQ Mid Freq", 200, 8000, 1, 1000),
            fl ("master_eq_mid_gain", "Master EQ Mid Gain", -12, 12, 0.1f, 0),
            fl ("master_eq_high_freq", "Master EQ High Freq", 1500, 20000, 1, 8000),
            fl ("master_eq_high_gain", "Master EQ High Gain", -12, 12, 0.1f, 0),
            sw ("master_eq_bypass", "Master EQ Bypass", true),
            fl ("master_comp_threshold", "Master Comp Threshold", -40, 0, 0.5f, -10),
            fl ("master_comp_drive", "Master Comp Drive", 0, 10, 0.1f, 3),
            ch ("master_comp_attack", "Master Comp Attack", { "1 ms", "3 ms", "5 ms", "10 ms", "15 ms", "30 ms" }, 2),
            ch ("master_comp_release", "Master Comp Release", { "0.1 s", "0.3 s", "0.6 s", "1 s", "2 s", "Auto" }, 5),
            fl ("master_comp_makeup", "Master Comp Makeup", 0, 12, 0.5f, 0),
            fl ("master_comp_mix", "Master Comp Mix", 0, 100, 1, 100),
            sw ("master_comp_bypass", "Master Comp Bypass", true),
            ch ("master_comp_sc_hpf", "Master Comp SC HPF", { "Off", "60 Hz", "90 Hz", "150 Hz", "300 Hz" }, 0),
            fl ("master_lim_threshold", "Master Lim Threshold", -20, 0, 0.5f, 0),
            fl ("master_lim_ceiling", "Master Lim Ceiling", -3, 0, 0.1f, -0.3f),
            ch ("master_lim_release", "Master Lim Release", { "Fast", "Medium", "Slow", "Auto" }, 3),
            sw ("master_lim_bypass", "Master Lim Bypass", true),
            sw ("master_ins0_bypass", "Master Ins 1 Bypass", false),
            sw ("master_ins3_bypass", "Master Ins 4 Bypass", false),

            fl ("aux1_fader", "Aux 1 Return Fader", -60, 12, 0.1f, 0, faderSkew),
            fl ("aux1_pan", "Aux 1 Return Pan", -100, 100, 1, 0),
            sw ("aux1_mute", "Aux 1 Return Mute", false),
            sw ("aux1_ins0_bypass", "Aux 1 Ins 1 Bypass", false),
            fl ("aux2_fader", "Aux 2 Return Fader", -60, 12, 0.1f, 0, faderSkew),
            sw ("aux2_ins3_bypass", "Aux 2 Ins 4 Bypass", false),
        };
    }
}

TEST_F (ParameterLayoutTest, HoldsEveryParameterWithItsNameKindRangeAndDefault)
{
    for (const auto& row : layoutRows())
    {
        SCOPED_TRACE (row.id);
        auto* p = parameter (row.id);
        ASSERT_NE (p, nullptr);

        // A length limit of 100 asks for the full, unshortened name.
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (p->getVersionHint(), 1);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_TRUE (p->getLabel().isEmpty());

        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.start);
        EXPECT_FLOAT_EQ (range.end, row.end);

        switch (row.kind)
        {
            case Kind::floating:
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (p), nullptr);
                EXPECT_FLOAT_EQ (range.interval, row.interval);
                EXPECT_NEAR (range.skew, row.skew, 1e-6f);
                EXPECT_FALSE (range.symmetricSkew);
                // The default is stored normalised, so it is converted back to real units before
                // comparing.
                EXPECT_NEAR (range.convertFrom0to1 (p->getDefaultValue()), row.defaultValue, 1e-4f);
                break;

            case Kind::boolean:
                ASSERT_NE (dynamic_cast<juce::AudioParameterBool*> (p), nullptr);
                // A switch's normalised default is already 0 or 1.
                EXPECT_FLOAT_EQ (p->getDefaultValue(), row.defaultValue);
                break;

            case Kind::choice:
            {
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p);
                ASSERT_NE (choice, nullptr);
                juce::StringArray expected;
                for (auto* text : row.choices)
                    expected.add (text);
                EXPECT_EQ (choice->choices, expected);
                // The current index still equals the default because no test in the suite changes
                // values.
                EXPECT_EQ (choice->getIndex(), (int) row.defaultValue);
                EXPECT_EQ (choice->getCurrentChoiceName(), expected[(int) row.defaultValue]);
                break;
            }
        }
    }
}

TEST_F (ParameterLayoutTest, RegistersTheStripsInOrder)
{
    const auto& all = engine->getParameters();
    // 32 channels × 29 + 8 buses × 25 + 28 master + 2 aux × 7 = 928 + 200 + 28 + 14 = 1170.
    ASSERT_EQ (all.size(), 1170);

    // Every parameter is expected to carry an id, and a parameter that did not would make the cast
    // return null.
    auto idAt = [&] (int index) { return dynamic_cast<juce::AudioProcessorParameterWithID*> (all[index])->getParameterID(); };

    EXPECT_EQ (idAt (0), "ch0_inputTrimDb");
    EXPECT_EQ (all[0]->getName (100), "Ch 1 Input Trim");
    EXPECT_EQ (idAt (20), "ch0_eq_high_gain");
    EXPECT_EQ (idAt (21), "ch0_ins0_bypass");
    // A channel strip has 21 controls followed by 8 insert bypasses at offsets 21..28, so each
    // strip spans 29 indices.
    EXPECT_EQ (idAt (28), "ch0_ins7_bypass");
    EXPECT_EQ (idAt (29), "ch1_inputTrimDb");
    EXPECT_EQ (idAt (31 * 29), "ch31_inputTrimDb");
    EXPECT_EQ (idAt (32 * 29), "bus0_fader");
    EXPECT_EQ (idAt (32 * 29 + 21), "bus0_ins0_bypass");
    // A bus strip is 21 controls plus 4 insert bypasses, 25 in all, so the master starts at 928 +
    // 200 = 1128.
    EXPECT_EQ (idAt (32 * 29 + 8 * 25), "master_trim");
    EXPECT_EQ (idAt (32 * 29 + 8 * 25 + 24), "master_ins0_bypass");
    // The master has 24 controls plus 4 insert bypasses, so aux1 starts at 1156. Each aux strip is
    // a fader, a pan, a mute and 4 insert bypasses, so aux2 starts at 1163.
    EXPECT_EQ (idAt (32 * 29 + 8 * 25 + 28), "aux1_fader");
    EXPECT_EQ (idAt (32 * 29 + 8 * 25 + 28 + 7), "aux2_fader");
    // aux2_ins3_bypass is offset 6 in aux2, which makes it 1169, the last index.
    EXPECT_EQ (idAt (1169), "aux2_ins3_bypass");
    EXPECT_EQ (all[1169]->getName (100), "Aux 2 Ins 4 Bypass");

    // Parameter indices follow registration.
    for (int i = 0; i < all.size(); ++i)
        ASSERT_EQ (all[i]->getParameterIndex(), i);
}

TEST_F (ParameterLayoutTest, IdentifierFamiliesStopWhereTheDeskStops)
{
    int channels = 0, buses = 0, master = 0, aux = 0;

    for (auto* p : engine->getParameters())
    {
        const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->getParameterID();

        // The branches are tested in order, so an id starting with "ch" is never looked at by a
        // later branch.
        if (id.startsWith ("ch")) ++channels;
        else if (id.startsWith ("bus")) ++buses;
        else if (id.startsWith ("master_")) ++master;
        else if (id.startsWith ("aux1_") || id.startsWith ("aux2_")) ++aux;
        else ADD_FAILURE() << "unexpected identifier " << id;
    }

    EXPECT_EQ (channels, 32 * 29);
    EXPECT_EQ (buses, 8 * 25);
    EXPECT_EQ (master, 28);
    EXPECT_EQ (aux, 2 * 7);

    // Each id lies one step past the end of its family, or names a control that strip type does
    // not have.
    for (auto* missing : { "ch32_fader", "bus8_fader", "aux0_fader", "aux3_fader", "master_solo",
                           "aux1_solo", "aux1_eq_hpf", "ch0_ins8_bypass", "bus0_ins4_bypass", "master_ins4_bypass" })
        EXPECT_EQ (parameter (missing), nullptr) << missing;
}

TEST_F (ParameterLayoutTest, LevelsSitWhereTheFaderTravelPutsThem)
{
    struct Case { const char* id; float value; float normalised; };
    // Expected positions follow from the skews above. For example, −18 dB on a fader gives
    // (42/72)^3.8018 ≈ 0.1288, and −6 dB gives (54/72)^3.8018 ≈ 0.3350. On the linear
    // mid-frequency range, (4100 − 200) / 7800 = 0.5.
    const Case cases[] {
        { "ch0_fader", 0.0f, 0.5f },
        { "ch0_fader", -60.0f, 0.0f },
        { "ch0_fader", 12.0f, 1.0f },
        { "ch0_fader", -18.0f, 0.1288f },
        { "ch0_fader", -6.0f, 0.3350f },
        { "bus3_fader", 0.0f, 0.5f },
        { "aux2_fader", 0.0f, 0.5f },
        { "master_trim", 0.0f, 0.5f },
        { "ch5_aux1", -18.0f, 0.5f },
        { "ch5_aux2", -60.0f, 0.0f },
        { "ch5_aux2", 0.0f, 1.0f },
        { "ch0_pan", 0.0f, 0.5f },
        { "bus0_eq_mid_freq", 4100.0f, 0.5f },
    };

    for (const auto& c : cases)
    {
        auto* p = parameter (c.id);
        ASSERT_NE (p, nullptr) << c.id;
        EXPECT_NEAR (p->convertTo0to1 (c.value), c.normalised, 2e-4f) << c.id << " at " << c.value;
    }

    // Values snap to the interval.
    EXPECT_FLOAT_EQ (parameter ("ch0_fader")->convertFrom0to1 (parameter ("ch0_fader")->convertTo0to1 (-6.04f)), -6.0f);
    // The threshold steps by 0.5, so −10.2 snaps to −10.0.
    EXPECT_FLOAT_EQ (parameter ("bus0_comp_threshold")->getNormalisableRange().snapToLegalValue (-10.2f), -10.0f);
}

TEST_F (ParameterLayoutTest, FreshDeskStartsWithDynamicsBypassedAndSendsOff)
{
    for (int b = 0; b < 8; ++b)
    {
        const auto prefix = "bus" + juce::String (b) + "_";
        // getValue is normalised, so 1.0 means the switch is on, which is bypassed.
        EXPECT_EQ (parameter (prefix + "eq_bypass")->getValue(), 1.0f);
        EXPECT_EQ (parameter (prefix + "comp_bypass")->getValue(), 1.0f);
        // Raw values are in real units, not normalised.
        EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue (prefix + "panL")->load(), -100.0f);
        EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue (prefix + "panR")->load(), 100.0f);
    }

    for (auto* id : { "master_eq_bypass", "master_comp_bypass", "master_lim_bypass" })
        EXPECT_EQ (parameter (id)->getValue(), 1.0f) << id;

    for (int c = 0; c < 32; ++c)
    {
        const auto prefix = "ch" + juce::String (c) + "_";

        for (auto* key : { "aux1", "aux2" })
            EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue (prefix + key)->load(), -60.0f);

        for (auto* key : { "aux1_on", "aux2_on", "aux1_pre", "aux2_pre" })
            EXPECT_EQ (parameter (prefix + key)->getValue(), 0.0f);

        EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue (prefix + "pan")->load(), 0.0f);
    }

    for (auto* p : engine->getParameters())
    {
        const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->getParameterID();

        // Insert bypasses, and only those, are expected to start off, while the dynamics bypasses
        // checked above start on.
        if (id.endsWith ("_bypass") && id.contains ("_ins"))
        {
            EXPECT_EQ (p->getValue(), 0.0f) << id;
        }
    }

    EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue ("master_lim_ceiling")->load(), -0.3f);
    EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue ("master_comp_threshold")->load(), -10.0f);
    EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue ("master_comp_drive")->load(), 3.0f);
    EXPECT_FLOAT_EQ (engine->getParameterState().getRawParameterValue ("aux1_pan")->load(), 0.0f);
}

TEST_F (ParameterLayoutTest, TreeIsNamedForTheConsole)
{
    // The state tree's type must read exactly this string.
    EXPECT_EQ (engine->getParameterState().state.getType().toString(), "ZORVCONSOLE_PARAMS");
}
