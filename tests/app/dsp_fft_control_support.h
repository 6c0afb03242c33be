#pragma once
// Helpers shared by the spectrum display's tests.

#include "spectrum/ui/TunadspFFTControl.h"

#include <cstdint>
#include <vector>

/// Bin with the highest displayed level.
inline uint32_t loudestBin(const TunadspFFTControl& control)
{
    const std::vector<float>& levels = control.levels();
    uint32_t best = 1;
    for (uint32_t i = 1; i < levels.size() / 2; ++i)
        if (levels[i] > levels[best])
            best = i;
    return best;
}
