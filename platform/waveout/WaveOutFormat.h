#pragma once
// What the wave-out service needs to know about a format record: the sample type and the
// frame geometry, after checking that the record is an uncompressed, self-consistent format.

#include "platform/MMSystem.h"

#include <cstdint>

namespace platform {

enum class WaveSampleType : uint8_t { UInt8, Int16, Int24, Int32, Float32 };

struct WaveOutLayout {
    WaveSampleType sampleType = WaveSampleType::Int16;
    uint16_t numChannels = 0;
    uint32_t rateHz = 0;
    uint32_t bytesPerFrame = 0;  // nBlockAlign
    uint32_t bytesPerSecond = 0; // nAvgBytesPerSec
    /// The byte value of silence: 0x80 for unsigned 8-bit samples, 0 otherwise.
    uint8_t silenceByte() const { return sampleType == WaveSampleType::UInt8 ? 0x80 : 0; }
};

/// Reads format into layout. Accepts integer PCM with 8, 16, 24 or 32 bits and 32-bit float,
/// as a plain record (tags 1 and 3) or an extensible one (PCM or float sub-format, valid bits
/// not above the container); nBlockAlign and nAvgBytesPerSec must match channels, bits and rate.
/// MMSYSERR_INVALPARAM for a null record, WAVERR_BADFORMAT for anything else it refuses.
MMRESULT describeWaveOutFormat(const WAVEFORMATEX* format, WaveOutLayout& layout);

} // namespace platform
