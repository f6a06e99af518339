#include "ConsoleUnitCharacter.h"

#include <random>

void ConsoleUnitCharacter::roll()
{
    std::random_device device;
    uint64_t value = 0;

    while (value == 0)
        value = ((uint64_t) device() << 32) ^ (uint64_t) device();

    serial = value;
    derive();
}

void ConsoleUnitCharacter::derive()
{
    const auto keep = serial;
    *this = ConsoleUnitCharacter();
    serial = keep;
}
