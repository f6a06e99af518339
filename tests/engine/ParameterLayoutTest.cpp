#include "engine/ConsoleProcessor.h"

#include <gtest/gtest.h>

TEST (Smoke, EngineConstructs)
{
    auto engine = std::make_unique<ConsoleProcessor>();
    EXPECT_EQ (engine->getParameters().size(), 1170);
}
