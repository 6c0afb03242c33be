#pragma once
// Wave format records and multimedia result codes: filling, testing, converting, copying and
// describing them. Plain functions without state; any thread may call them at any time.
//
// Format blocks passed as `WAVEFORMATEX*&` are heap blocks owned by the caller and managed
// with malloc/realloc/free: the functions reallocate or free the caller's block in place, so
// a block handed in must come from malloc (or be null). A block whose cbSize is n must hold
// at least 18 + n bytes; an extensible record (tag 0xFFFE, cbSize >= 22) at least 40.

#include "platform/MMSystem.h"

#include <cstdint>
#include <string>

/// Chunks per second of the chunk geometry; 1000 / 50 = 20 ms is also the fallback wait interval.
inline constexpr uint32_t defaultChunksPerSecond = 50;
/// Buffers the output device queues before it starts playing smoothly.
inline constexpr uint32_t prefillChunks = 2;

/// Fills a plain PCM record: tag 1, the given rate, bits and channels, block align
/// (bits * channels) / 8 in 16 bits, average bytes per second block align * rate, cbSize 0.
WAVEFORMATEX& fillPCMFormat(WAVEFORMATEX& format, uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels);
/// The same with the record last.
WAVEFORMATEX& fillPCMFormat(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels, WAVEFORMATEX& format);

/// True for integer-sample PCM: tag 1, or an extensible record (cbSize >= 22) whose sub-format
/// is PCM or IEEE float; false for null and for a sample size of 0 or not a multiple of 8.
bool formatIsPCM(const WAVEFORMATEX* format);

/// Default dwChannelMask of an extensible record with this many channels (0 when none is defined).
uint32_t defaultChannelMask(uint32_t numChannels);

/// Makes `ext` an extensible copy of `format` (PCM and IEEE float get a 40-byte extensible record,
/// other tags a plain copy). Returns `ext`; null when format is null (ext is left alone) or when
/// the memory cannot be had (ext keeps its old block).
WAVEFORMATEX* formatToExt(WAVEFORMATEX*& ext, const WAVEFORMATEX* format);

/// Makes `format` a plain record of the extensible record `ext` (a non-extensible ext is copied
/// as it is). Without `force` the channel mask must be a standard one for the channel count.
/// On refusal `format` is freed and set to null. `size` is the block size wanted (0: the record's).
bool extToFormat(const WAVEFORMATEX* ext, WAVEFORMATEX*& format, bool force = false, uint32_t size = 0);

/// Copies `format` into `block`, reallocated to `size` bytes (0: 18 + cbSize; never less than
/// that, so the copy always fits). Bytes past the record are zeroed. Null format frees the block
/// and gives 0. Returns the block's size, or 0 (block unchanged) when memory is short.
uint32_t copyFormat(const WAVEFORMATEX* format, WAVEFORMATEX*& block, uint32_t size = 0);

/// Allocates a new block into `copy` (the previous value is not freed) holding the record:
/// 16 bytes for tag 1 (the record without cbSize), else 18 + cbSize. Returns that size;
/// 0 and null for a null format or when memory is short. A PCM copy still carries a zero
/// cbSize behind its 16 bytes, so reading the copy as a WAVEFORMATEX is safe.
uint32_t duplicateFormat(const WAVEFORMATEX* format, WAVEFORMATEX*& copy);

/// Short name of a format tag ("PCM", "MP3", ...) or "#" and the tag in decimal.
std::string formatTagToString(uint32_t tag);

/// Thousands separator of the user's locale (LC_ALL / LC_NUMERIC / LANG), "," when it gives none.
std::string getUserThousandsSeparator();

/// "44,100 Hz; 16 Bit; Mono": the rate grouped by three with the user's thousands separator,
/// the bits when not 0, then Mono, Stereo or "<n> channels".
std::string samplingToString(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels);
/// The same with a given thousands separator.
std::string samplingToString(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels,
                             const std::string& thousandsSeparator);

/// "PCM: 44,100 Hz; 16 Bit; Mono"; empty for a null format.
std::string formatToString(const WAVEFORMATEX* format);
/// The same with a given thousands separator.
std::string formatToString(const WAVEFORMATEX* format, const std::string& thousandsSeparator);

/// True when the result code reports success.
inline bool mmNoError(MMRESULT result)
{
    return result == MMSYSERR_NOERROR;
}

/// English text of a multimedia result code ("unknown error code" for codes without one).
std::string mmErrorCodeText(MMRESULT code);
/// "<code>: <text>."
std::string mmErrorText(MMRESULT code);
