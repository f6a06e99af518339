#include "app/ZorvConsoleApplication.h"

#include <gtest/gtest.h>

TEST (Smoke, Nothing) { SUCCEED(); }
