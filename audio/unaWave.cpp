#include "audio/unaWave.h"

#include <cmath>
#include <cstring>

namespace {

int64_t clampTo(int64_t value, int64_t low, int64_t high)
{
    return value < low ? low : (value > high ? high : value);
}

int16_t load16(const uint8_t* p)
{
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store16(uint8_t* p, int16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

int16_t saturate16(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

/// True when [a, a + bytes) and [b, b + bytes) share a byte.
bool overlaps(const uint8_t* a, const uint8_t* b, uint64_t bytes)
{
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

/// The common system case: both inputs and the output 16-bit. Works in blocks of eight samples
/// that the compiler turns into vector code; each block reads its inputs before it writes, which
/// gives the same results as the sample-by-sample order when the output is one of the inputs or
/// lies apart from them. Any other overlap goes sample by sample.
void mix16(const uint8_t* in1, const uint8_t* in2, uint8_t* out, uint64_t count, bool add)
{
    constexpr uint64_t block = 8;
    const uint64_t bytes = 2 * count;
    const bool blockwise = (in1 == out || !overlaps(in1, out, bytes)) && (in2 == out || !overlaps(in2, out, bytes));
    uint64_t i = 0;
    if (blockwise) {
        for (; i + block <= count; i += block) {
            int16_t a[block], b[block], r[block];
            std::memcpy(a, in1 + 2 * i, sizeof a);
            std::memcpy(b, in2 + 2 * i, sizeof b);
            if (add) {
                for (uint64_t k = 0; k < block; ++k)
                    r[k] = saturate16(int32_t(a[k]) + int32_t(b[k]));
            } else {
                for (uint64_t k = 0; k < block; ++k)
                    r[k] = saturate16(int32_t(a[k]) - int32_t(b[k]));
            }
            std::memcpy(out + 2 * i, r, sizeof r);
        }
    }
    for (; i < count; ++i) {
        const int32_t a = load16(in1 + 2 * i);
        const int32_t b = load16(in2 + 2 * i);
        store16(out + 2 * i, saturate16(add ? a + b : a - b));
    }
}

/// Sum of the squares of every stride-th 16-bit sample from p. Exact in 64 bits: a square is at
/// most 2^30 and there are fewer than 2^32 samples. The mixer measures every stream's chunk
/// with it, so the mono case is a plain loop over the samples that the compiler vectorises
/// (the sum of integers is the same in any order).
uint64_t sumOfSquares16(const uint8_t* p, uint32_t samples, uint64_t stride)
{
    uint64_t sum = 0;
    if (stride == 1) {
        for (uint32_t i = 0; i < samples; ++i) {
            const int32_t v = load16(p + 2 * uint64_t(i));
            sum += uint64_t(uint32_t(v * v));
        }
        return sum;
    }
    for (uint32_t i = 0; i < samples; ++i) {
        const int32_t v = load16(p + 2 * stride * i);
        sum += uint64_t(uint32_t(v * v));
    }
    return sum;
}

/// The root of the mean square sum / samples, rounded to the nearest integer. A sum of 16-bit
/// squares is below 2^64 and so exact in a long double's 64-bit mantissa.
uint32_t rootMeanSquare(long double sum, uint32_t samples)
{
    // rint rounds half to even in the default rounding mode, as nearbyint does, without its
    // saving and restoring of the floating-point state.
    const long double rms = std::rint(std::sqrt(sum / samples));
    return rms >= 4294967295.0L ? UINT32_MAX : uint32_t(rms);
}

} // namespace

int32_t waveReadSample(const uint8_t*& p, uint32_t bits)
{
    const uint32_t bytes = bits / 8;
    int32_t value = 0;
    switch (bytes) {
    case 0:
        break;
    case 1:
        value = (int32_t(p[0]) - 128) * 256;
        break;
    case 2:
        value = load16(p);
        break;
    case 3: {
        const uint32_t raw = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        value = int32_t(raw << 8) >> 8; // sign-extend the 24-bit value
        break;
    }
    default:
        std::memcpy(&value, p, sizeof value);
        break;
    }
    p += bytes;
    return value;
}

void waveWriteSample(uint8_t* p, int64_t value, uint32_t bits)
{
    switch (bits / 8) {
    case 0:
        break;
    case 1:
        p[0] = uint8_t(clampTo((value >> 8) + 128, 0, 255));
        break;
    case 2:
        store16(p, int16_t(clampTo(value, -32768, 32767)));
        break;
    case 3: {
        const auto v = uint32_t(clampTo(value, -8388608, 8388607));
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        break;
    }
    default: {
        const auto v = int32_t(clampTo(value, INT32_MIN, INT32_MAX));
        std::memcpy(p, &v, sizeof v);
        break;
    }
    }
}

void waveMix(const void* buf1, const void* buf2, void* out, uint32_t channels, bool add, uint32_t outBits,
             uint32_t bits2, uint32_t bits1, uint32_t samples)
{
    const uint64_t count = uint64_t(channels) * samples;
    if (!buf1 || !buf2 || !out || count == 0)
        return;
    const auto* in1 = static_cast<const uint8_t*>(buf1);
    const auto* in2 = static_cast<const uint8_t*>(buf2);
    auto* dst = static_cast<uint8_t*>(out);
    if (bits1 == 16 && bits2 == 16 && outBits == 16) {
        mix16(in1, in2, dst, count, add);
        return;
    }
    const uint32_t outStep = outBits / 8;
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t s1 = waveReadSample(in1, bits1);
        const int64_t s2 = waveReadSample(in2, bits2);
        waveWriteSample(dst, add ? s1 + s2 : s1 - s2, outBits);
        dst += outStep;
    }
}

uint32_t waveGetVolume(const void* data, uint32_t samples, uint32_t bits, bool delta, uint32_t channel,
                       uint32_t channels)
{
    if (samples == 0 || channels == 0 || channel >= channels || !data)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data) + ((uint64_t(channel) * bits) >> 3);
    const uint64_t stride = (uint64_t(channels) * bits) >> 3;
    if (bits == 16 && !delta)
        return rootMeanSquare(static_cast<long double>(sumOfSquares16(p, samples, stride / 2)), samples);
    // 128 bits: squares of 32-bit differences reach 2^64 on their own.
    unsigned __int128 sum = 0;
    int64_t previous = 0;
    for (uint32_t i = 0; i < samples; ++i) {
        const uint8_t* at = p;
        const int64_t raw = waveReadSample(at, bits);
        int64_t value = raw;
        if (delta) {
            value = raw - previous;
            previous = raw;
        }
        const auto magnitude = uint64_t(value < 0 ? -value : value);
        sum += static_cast<unsigned __int128>(magnitude) * magnitude;
        p += stride;
    }
    return rootMeanSquare(static_cast<long double>(sum), samples);
}

uint32_t volumeToLog(uint32_t v)
{
    if (v == 0xFFFFFFFFu || v < 32)
        return 0;
    if (v >= 32768)
        return 300;
    return uint32_t(std::rint(100.0L * std::log10(static_cast<long double>(v) / 32.0L)));
}
