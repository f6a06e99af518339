#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

/** Stands for "no earlier answer" where a search takes a hint. */
inline constexpr size_t noSearchHint = ~(size_t) 0;

/** The first element of `sorted` for which before() is false (what
    std::partition_point finds, so lower_bound and upper_bound alike), looked
    for first by a short walk forward from `hint`: the answer this range gave
    to an earlier question about a time not after this one.

    Playback asks each lane about the times of consecutive blocks, which move
    the answer on by a point or two at most: a comparison or two where a
    search probes a dozen places far apart in memory the block has not
    touched since the last one. A hint past the answer (the play head went
    back), too far behind it, out of range or noSearchHint costs the search
    it would have saved: the answer is the same whatever the hint. */
template <typename Sorted, typename Before>
size_t partitionPointFrom (const Sorted& sorted, size_t hint, Before before) noexcept
{
    constexpr size_t maxWalk = 4;
    const size_t size = std::size (sorted);
    const auto begin = std::begin (sorted);

    if (hint <= size && (hint == 0 || before (sorted[hint - 1])))
    {
        for (const size_t walkEnd = std::min (size, hint + maxWalk); hint < walkEnd; ++hint)
            if (! before (sorted[hint]))
                return hint;

        return (size_t) (std::partition_point (begin + (std::ptrdiff_t) hint, std::end (sorted), before) - begin);
    }

    return (size_t) (std::partition_point (begin, std::end (sorted), before) - begin);
}
