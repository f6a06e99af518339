#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

/*  The seed corpora of the fuzz targets are written by the tests that prove
    each seed valid. With ZORV_FUZZ_SEED_DIR set (the sanitizer script sets
    it), a seed is also left in <ZORV_FUZZ_SEED_DIR>/<target>/<name>, where
    scripts/fuzz.sh finds it for the target zorv_fuzz_<target>.
*/
namespace FuzzSeeds
{
    /** The longest input the fuzz script lets a target grow (its -max_len):
        a seed longer than this would be cut. */
    constexpr size_t maxLength = 65536;

    inline void keep (const juce::String& target, const juce::String& name, const void* data, size_t size)
    {
        EXPECT_LE (size, maxLength) << name;
        const auto* root = std::getenv ("ZORV_FUZZ_SEED_DIR");

        if (root == nullptr || *root == 0)
            return;

        const auto folder = juce::File (juce::String (root)).getChildFile (target);
        ASSERT_TRUE (folder.createDirectory()) << folder.getFullPathName();
        EXPECT_TRUE (folder.getChildFile (name).replaceWithData (data, size)) << name;
    }

    inline void keep (const juce::String& target, const juce::String& name, const juce::MemoryBlock& data)
    {
        keep (target, name, data.getData(), data.getSize());
    }

    inline void keep (const juce::String& target, const juce::String& name, const juce::String& text)
    {
        keep (target, name, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
}
