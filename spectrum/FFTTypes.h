#pragma once
// Value types of the FFT engine, shared with the FFT pipe and the spectrum display.
//
// A complex value is two 32-bit IEEE floats, re then im, with no padding, so an array of them
// can be handed to code that expects interleaved re/im floats.

#include <cstdint>
#include <vector>

struct tComplexFloat {
    float re;
    float im;
};
static_assert(sizeof(tComplexFloat) == 2 * sizeof(float), "tComplexFloat must be two packed floats");

/// An array of complex values (tComplexFloatArray), reached through its first element.
using pComplexFloatArray = tComplexFloat*;
/// An array of 32-bit floats, reached through its first element.
using pFloatArray = float*;

/// Owned bit-reversal table of a transform: entry i is i with its T low bits reversed.
using unaFFT_R = std::vector<int32_t>;
/// Owned twiddle table of a transform: N/2 complex factors.
using unaFFT_ws = std::vector<tComplexFloat>;
