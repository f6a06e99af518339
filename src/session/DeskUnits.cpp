#include "DeskUnits.h"

#include "SafeFileWrite.h"
#include "engine/OutsideFile.h"
#include "../platform/Platform.h"

#include <cstdlib>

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
    /** Text the framework's JSON parser may be given. It descends one call
        per array or object level, so text nested deeper than a unit file
        ever is would only risk the stack; and it adds up a number's digits
        in 64 bits without a check, so a run of more than 18 digits, or a
        '-' that no digit follows, would overflow it. A unit file's numbers
        are small (its serials are strings). Strings are skipped. */
    bool isJsonSafeToParse (const juce::String& text, int maxDepth)
    {
        int depth = 0;
        int digits = 0;
        bool inString = false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (c < '0' || c > '9' || inString)
                digits = 0;

            if (inString)
            {
                if (c == '\\')
                {
                    if ((++p).isEmpty())
                        break;
                }
                else if (c == '"')
                {
                    inString = false;
                }
            }
            else if (c >= '0' && c <= '9')
            {
                if (++digits > 18)
                    return false;

                continue;
            }
            else if (c == '-')
            {
                const auto next = *(p + 1);

                if (next < '0' || next > '9')
                    return false;
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maxDepth)
                    return false;
            }
            else if (c == ']' || c == '}')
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
