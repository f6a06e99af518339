#include "ConsoleProcessor.h"

#include "automation/ParameterClassification.h"

/*  The listener on a hosted plug-in's parameters: a move of one of its
    controls is recorded like a move of the console's own controls, into the
    lane of the slot's prefix + "p" + the parameter's index (the first 256
    parameters have lanes), and a hand edit that changed a value is reported
    to the editor. Runs on whatever thread the plug-in changes its parameter
    on; values the store applies itself are never recorded.
*/

void ConsoleProcessor::attachInsertListener (juce::AudioPluginInstance* instance, InsertParamListener& listener,
                                             const juce::String& prefix)
{
    if (instance == nullptr)
        return;

    listener.owner = this;
    listener.instance = instance;
    listener.prefix = prefix;

    for (auto* parameter : instance->getParameters())
        parameter->addListener (&listener);
}

bool ConsoleProcessor::InsertParamListener::isIgnored (int index) const
{
    const auto& hosted = instance->getParameters();
    return juce::isPositiveAndBelow (index, hosted.size()) && ! hosted[index]->isAutomatable();
}

void ConsoleProcessor::InsertParamListener::parameterValueChanged (int index, float value)
{
    if (owner == nullptr || instance == nullptr || owner->automation.applying.load()
        || isIgnored (index) || index >= ParameterLayoutCounts::hostedParametersPerSlot)
        return;

    owner->automation.recordValue (prefix + "p" + juce::String (index), value);
}

void ConsoleProcessor::InsertParamListener::parameterGestureChanged (int index, bool starting)
{
    if (owner == nullptr || instance == nullptr)
        return;

    const auto laneId = prefix + "p" + juce::String (index);
    const auto& hosted = instance->getParameters();
    auto* parameter = juce::isPositiveAndBelow (index, hosted.size()) ? hosted[index] : nullptr;
    const bool discrete = parameter != nullptr && parameter->isDiscrete();

    owner->diagnostics.push (INSERT_GESTURE, parseStripCode (laneId), index,
                             (discrete ? 10.0f : 0.0f) + (starting ? 1.0f : 0.0f));

    if (owner->automation.applying.load() || isIgnored (index))
        return;

    if (starting)
    {
        if (index >= ParameterLayoutCounts::hostedParametersPerSlot)
            return;

        const float value = parameter != nullptr ? parameter->getValue() : 0.0f;
        owner->automation.beginInsertTouch (laneId, value);
        gestureIndex = index;
        gestureStartValue = value;
        return;
    }

    owner->automation.endTouch (laneId);

    const bool unchanged = gestureIndex == index && parameter != nullptr
                           && std::abs (parameter->getValue() - gestureStartValue) <= 1e-6f;
    gestureIndex = -1;

    if (! unchanged)
    {
        owner->lastUserEditId = laneId;
        owner->userEditPending.store (true);
    }
}
