#pragma once
// Sample arithmetic on interleaved integer PCM: reading and writing single samples with
// saturation, mixing two buffers, and measuring volume. No state, no allocation: safe on the
// mixer's real-time path and from any thread.
//
// A sample of `bits` bits occupies bits / 8 bytes, little-endian. 8-bit samples are unsigned
// and read scaled to the 16-bit range ((byte - 128) * 256); 16-bit samples are signed; 24-bit
// samples are signed three-byte values; wider samples are read and written through their low
// 32 bits as a signed 32-bit value. No function touches a byte outside the sample it handles.

#include <cstdint>

/// Reads one sample at `p` and advances `p` by bits / 8 bytes.
int32_t waveReadSample(const uint8_t*& p, uint32_t bits);

/// Writes `value` as one sample at `p` (p does not move), saturating to the sample's range:
/// 8 bits store (value >> 8) + 128 clamped to 0..255, 16 bits -32768..32767, 24 bits the
/// 24-bit range, 32 bits and wider the 32-bit range.
void waveWriteSample(uint8_t* p, int64_t value, uint32_t bits);

/// Mixes channels * samples samples: out := saturate(s1 + s2) when `add`, else saturate(s1 - s2),
/// with s1 from buf1 (bits1), s2 from buf2 (bits2), out written with outBits, in order from the
/// first sample on. `out` may be one of the inputs (same sample size). Does nothing when a
/// buffer is null or the count is 0. Allocates nothing; for the mixer's timer thread.
void waveMix(const void* buf1, const void* buf2, void* out, uint32_t channels, bool add, uint32_t outBits,
             uint32_t bits2, uint32_t bits1, uint32_t samples);

/// Root mean square of `samples` samples of one channel (0-based `channel` of `channels`),
/// rounded to the nearest integer, ties to even. With `delta` each value is the absolute
/// difference to the channel's previous sample (0 before the first). 0 when samples or channels
/// is 0 or channel >= channels. `data` must hold samples frames of channels * bits / 8 bytes.
uint32_t waveGetVolume(const void* data, uint32_t samples, uint32_t bits, bool delta, uint32_t channel,
                       uint32_t channels);

/// Volume on a 0..301 scale: round(100 * log10(v / 32)); 0 for v < 32 or v = 0xFFFFFFFF,
/// 300 for v >= 32768.
uint32_t volumeToLog(uint32_t v);
