#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>

/** 64-bit FNV-1a over what a value is made of: texts, numbers and flags
    added in turn, each text closed by a mark of its own so that "ab" + "c"
    and "a" + "bc" differ. */
struct ContentHash
{
    uint64_t value = 14695981039346656037ull;

    void addBytes (const void* data, size_t size) noexcept
    {
        auto* bytes = static_cast<const uint8_t*> (data);

        for (size_t i = 0; i < size; ++i)
            value = (value ^ bytes[i]) * 1099511628211ull;
    }

    void add (const juce::String& text) noexcept
    {
        for (auto* p = text.toRawUTF8(); *p != 0; ++p)
            value = (value ^ (uint8_t) *p) * 1099511628211ull;

        value = (value ^ 0xffu) * 1099511628211ull;    // where one text ends
    }

    template <typename Number>
    void addNumber (Number number) noexcept
    {
        static_assert (std::is_arithmetic_v<Number>);
        addBytes (&number, sizeof (number));
    }
};
