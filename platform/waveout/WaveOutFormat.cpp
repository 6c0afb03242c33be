/*
 * Derives the sample type and frame geometry from a format record in stages (tag, bit width, then
 * arithmetic consistency), and writes layout only once every check has passed, so a refused record
 * leaves it unchanged.
 */
#include "platform/waveout/WaveOutFormat.h"

#include <cstring>

namespace platform {

MMRESULT describeWaveOutFormat(const WAVEFORMATEX* format, WaveOutLayout& layout)
{
    if (!format)
        return MMSYSERR_INVALPARAM;

    bool isFloat = false;
    switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM:
        break;
    case WAVE_FORMAT_IEEE_FLOAT:
        isFloat = true;
        break;
    case WAVE_FORMAT_EXTENSIBLE: {
        // Must precede the copy below, which reads the extension's 22 bytes beyond the base
        // record.
        if (format->cbSize < 22)
            return WAVERR_BADFORMAT;
        // The record may sit at any address inside a caller's block: copy rather than cast.
        WAVEFORMATEXTENSIBLE ext;
        std::memcpy(&ext, format, sizeof ext);
        if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
            isFloat = true;
        else if (!(ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM))
            return WAVERR_BADFORMAT;
        // Fewer valid bits than the container pass but are not kept: 24 valid bits in 32 become
        // Int32.
        if (ext.wValidBitsPerSample == 0 || ext.wValidBitsPerSample > format->wBitsPerSample)
            return WAVERR_BADFORMAT;
        break;
    }
    default:
        return WAVERR_BADFORMAT;
    }

    WaveSampleType type;
    if (isFloat) {
        if (format->wBitsPerSample != 32)
            return WAVERR_BADFORMAT;
        type = WaveSampleType::Float32;
    } else {
        switch (format->wBitsPerSample) {
        case 8:
            type = WaveSampleType::UInt8;
            break;
        case 16:
            type = WaveSampleType::Int16;
            break;
        case 24:
            type = WaveSampleType::Int24;
            break;
        case 32:
            type = WaveSampleType::Int32;
            break;
        default:
            return WAVERR_BADFORMAT;
        }
    }

    // Zero channels with a zero nBlockAlign would pass the comparisons below, and
    // WaveOutStream::write divides by bytesPerFrame.
    if (format->nChannels == 0 || format->nSamplesPerSec == 0)
        return WAVERR_BADFORMAT;
    const uint64_t bytesPerFrame = uint64_t(format->nChannels) * (format->wBitsPerSample / 8);
    if (bytesPerFrame != format->nBlockAlign)
        return WAVERR_BADFORMAT;
    // The 64-bit product cannot wrap into a false match: 16-bit stereo at 44100 Hz needs 4 * 44100
    // = 176400, while 4 * 2^30 stays 2^32 instead of becoming 0.
    if (bytesPerFrame * format->nSamplesPerSec != format->nAvgBytesPerSec)
        return WAVERR_BADFORMAT;

    layout.sampleType = type;
    layout.numChannels = format->nChannels;
    layout.rateHz = format->nSamplesPerSec;
    layout.bytesPerFrame = format->nBlockAlign;
    layout.bytesPerSecond = format->nAvgBytesPerSec;
    return MMSYSERR_NOERROR;
}

} // namespace platform
