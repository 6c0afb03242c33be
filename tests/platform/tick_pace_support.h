#pragma once
// Checks on the times of a periodic timer's ticks that hold on a loaded machine without
// real-time priority. The timer keeps to absolute deadlines and drops the ones a late tick has
// missed, so a tick may come late, and a few may be lost, but the ticks never come faster than
// the deadlines and their typical spacing is the period.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

/// timesMicros: the ticks' start times in order. Passes when, between the first and the last
/// tick, no more ticks came than deadlines passed (one more for the first), at least 90 % of
/// them came, and the median spacing lies within 1 ms of periodMicros.
inline ::testing::AssertionResult keepsPace(const std::vector<uint64_t>& timesMicros, uint64_t periodMicros)
{
    if (timesMicros.size() < 10)
        return ::testing::AssertionFailure() << "only " << timesMicros.size() << " ticks";
    const uint64_t span = timesMicros.back() - timesMicros.front();
    const uint64_t intervals = timesMicros.size() - 1;
    // Each tick after the first has a deadline of its own, after the previous tick's start.
    const uint64_t deadlines = span / periodMicros + 1;
    if (intervals > deadlines)
        return ::testing::AssertionFailure() << intervals << " ticks after the first in " << span
                                             << " us: more than the " << deadlines << " deadlines";
    if (intervals * 10 < (span / periodMicros) * 9)
        return ::testing::AssertionFailure() << "only " << intervals << " ticks after the first in " << span << " us";
    std::vector<uint64_t> spacing;
    for (size_t i = 1; i < timesMicros.size(); ++i)
        spacing.push_back(timesMicros[i] - timesMicros[i - 1]);
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    const uint64_t median = spacing[spacing.size() / 2];
    if (median + 1000 < periodMicros || median > periodMicros + 1000)
        return ::testing::AssertionFailure() << "median spacing " << median << " us";
    return ::testing::AssertionSuccess() << intervals << " ticks in " << span << " us, median spacing " << median;
}
