#include "DeskUnits.h"

#include "SafeFileWrite.h"
#include "files/OutsideFile.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <string>
#include <string_view>

const char* const unitFileType = "Zorv Console Unit";

juce::String toHexSerial (uint64_t serial)
{
    return juce::String::toHexString ((juce::int64) serial).paddedLeft ('0', 16).toUpperCase();
}

juce::String toUnitFileSerial (uint64_t serial)
{
    return juce::String ((juce::int64) serial);
}

uint64_t readUnitFileSerial (const juce::var& property)
{
    if (property.isVoid() || property.isUndefined())
        return 0;

    // strtoll is atoll with defined behaviour beyond the 64-bit range.
    const auto text = property.toString();
    return (uint64_t) (std::int64_t) std::strtoll (text.toRawUTF8(), nullptr, 10);
}

juce::File getPinnedUnitFile()
{
    return Platform::getKnownFolder (Platform::KnownFolder::userApplicationData)
        .getChildFile ("ZorvAudio").getChildFile ("ConsoleDefaultUnit.json");
}

juce::File getUnitsFolder()
{
    auto folder = Platform::getKnownFolder (Platform::KnownFolder::documents)
                      .getChildFile ("Zorv Units").getChildFile ("Console");
    folder.createDirectory();
    return folder;
}

juce::String defaultUnitFileName (uint64_t consoleSerial)
{
    return "Zorv Console Unit - " + toHexSerial (consoleSerial) + ".json";
}

namespace
{
    /** True when a run of digits, leading zeros aside, names a number the
        framework's JSON parser adds up without overflowing. It adds a
        number's whole part in a signed 64-bit integer, so up to 2^63 - 1
        reads exactly; and an exponent in a signed 32-bit integer, to which
        it adds a count of dropped digits, so nine digits are kept clear of
        the edge. A fraction's digits beyond the first 18 are skipped and
        never overflow. */
    enum class DigitRun { whole, fraction, exponent };

    bool isDigitRunSafe (std::u32string_view digits, DigitRun kind)
    {
        if (kind == DigitRun::fraction)
            return true;

        while (! digits.empty() && digits.front() == U'0')
            digits.remove_prefix (1);

        if (kind == DigitRun::exponent)
            return digits.size() <= 9;

        constexpr std::u32string_view largestWhole = U"9223372036854775807";
        return digits.size() < largestWhole.size()
            || (digits.size() == largestWhole.size() && digits <= largestWhole);
    }

    /** What a run of digits starting at `start` is, from the characters before it. */
    DigitRun kindOfDigitRun (std::u32string_view text, size_t start)
    {
        auto before = start > 0 ? text[start - 1] : U'\0';

        if (before == U'.')
            return DigitRun::fraction;

        if ((before == U'-' || before == U'+') && start > 1)
            before = text[start - 2];

        return before == U'e' || before == U'E' ? DigitRun::exponent : DigitRun::whole;
    }

    bool isDigit (char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

    /** Text the framework's JSON parser may be given. It descends one call
        per array or object level, so text nested deeper than a unit file
        ever is would only risk the stack; its number reading overflows on a
        whole part past 2^63 - 1, on a long exponent, and on a '-' that no
        digit follows. A serial written as a number up to 2^63 - 1 passes.
        Strings are skipped. */
    bool isJsonSafeToParse (const juce::String& jsonText, int maxDepth)
    {
        std::u32string chars;
        chars.reserve ((size_t) jsonText.length());

        for (auto p = jsonText.getCharPointer(); ! p.isEmpty(); ++p)
            chars.push_back ((char32_t) *p);

        const std::u32string_view text (chars);
        int depth = 0;
        bool inString = false;

        for (size_t i = 0; i < text.size(); ++i)
        {
            const auto c = text[i];

            if (inString)
            {
                if (c == U'\\')
                    ++i;
                else if (c == U'"')
                    inString = false;
            }
            else if (isDigit (c))
            {
                auto end = i;

                while (end < text.size() && isDigit (text[end]))
                    ++end;

                if (! isDigitRunSafe (text.substr (i, end - i), kindOfDigitRun (text, i)))
                    return false;

                i = end - 1;
            }
            else if (c == U'-')
            {
                if (i + 1 >= text.size() || ! isDigit (text[i + 1]))
                    return false;
            }
            else if (c == U'"')
            {
                inString = true;
            }
            else if (c == U'[' || c == U'{')
            {
                if (++depth > maxDepth)
                    return false;
            }
            else if (c == U']' || c == U'}')
            {
                --depth;
            }
        }

        return true;
    }
}

juce::var readUnitJson (const juce::File& file)
{
    // A unit file is a few hundred bytes; anything far larger is not one.
    juce::String text;

    if (OutsideFile::readText (file, 1024 * 1024, text, "a unit file").isNotEmpty())
        return {};

    if (! isJsonSafeToParse (text, 32))
        return {};

    auto parsed = juce::JSON::parse (text);
    return parsed.isObject() ? parsed : juce::var();
}

bool isUnitFileObject (const juce::var& object)
{
    return object.isObject() && object.getProperty ("ZorvFileType", {}).toString() == unitFileType;
}

namespace
{
    bool holdsSerial (const juce::var& object)
    {
        return readUnitFileSerial (object.getProperty ("consoleSerial", {})) != 0
            || readUnitFileSerial (object.getProperty ("tapeSerial", {})) != 0;
    }

    juce::DynamicObject::Ptr unitObject (uint64_t consoleSerial, uint64_t tapeSerial)
    {
        juce::DynamicObject::Ptr object (new juce::DynamicObject());
        object->setProperty ("ZorvFileType", unitFileType);
        object->setProperty ("consoleSerial", toUnitFileSerial (consoleSerial));
        object->setProperty ("tapeSerial", toUnitFileSerial (tapeSerial));
        object->setProperty ("tolEngineVer", 1);
        return object;
    }

    bool writeJson (const juce::File& file, const juce::DynamicObject::Ptr& object)
    {
        return SafeFileWrite::writeText (file, juce::JSON::toString (juce::var (object.get()), false), "\r\n").wasOk();
    }
}

bool isPinnedUnitAdopted()
{
    const auto pinned = readUnitJson (getPinnedUnitFile());

    if (! pinned.isObject() || ! holdsSerial (pinned))
        return false;

    const auto autoAdopt = pinned.getProperty ("autoAdopt", {});
    return autoAdopt.isVoid() || (bool) autoAdopt;
}

bool hasPinnedUnit()
{
    const auto pinned = readUnitJson (getPinnedUnitFile());
    return pinned.isObject() && holdsSerial (pinned);
}

void setNewUnitEachLaunch()
{
    const auto pinned = readUnitJson (getPinnedUnitFile());

    if (! pinned.isObject())
        return;

    writePinnedUnitFile (readUnitFileSerial (pinned.getProperty ("consoleSerial", {})),
                         readUnitFileSerial (pinned.getProperty ("tapeSerial", {})), false);
}

bool writePinnedUnitFile (uint64_t consoleSerial, uint64_t tapeSerial, bool autoAdopt)
{
    const auto file = getPinnedUnitFile();
    file.getParentDirectory().createDirectory();

    auto object = unitObject (consoleSerial, tapeSerial);
    object->setProperty ("autoAdopt", autoAdopt);
    return writeJson (file, object);
}

bool writeUnitFile (const juce::File& file, uint64_t consoleSerial, uint64_t tapeSerial, const juce::String& name)
{
    auto object = unitObject (consoleSerial, tapeSerial);
    object->setProperty ("name", name);
    return writeJson (file, object);
}
