#include "audio/unaWaveMixerDevice.h"

#include "audio/unaWave.h"

#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// How long a mix waits for the stream list while a stream is being added or removed.
constexpr int32_t mixListLockTimeout = 10;

uint8_t silenceByte(uint32_t bits)
{
    return bits == 8 ? 128 : 0;
}

} // namespace

unaWaveMixerDevice::unaWaveMixerDevice(bool realTime, bool autoAddSilence, uint32_t overNum)
    : unaWaveMultiStreamDevice(realTime, autoAddSilence, overNum)
{
}

unaWaveMixerDevice::~unaWaveMixerDevice() = default;

int64_t unaWaveMixerDevice::getOOB(int32_t index) const
{
    return index >= 0 && static_cast<uint32_t>(index) < maxStatStreams ? f_oob[index].load(relaxed) : 0;
}

int32_t unaWaveMixerDevice::getSVolume(int32_t index) const
{
    return index >= 0 && static_cast<uint32_t>(index) < maxStatStreams ? f_svol[index].load(relaxed) : 0;
}

MMRESULT unaWaveMixerDevice::doOpen(uint32_t flags)
{
    const MMRESULT r = unaWaveMultiStreamDevice::doOpen(flags);
    if (r == MMSYSERR_NOERROR) {
        for (uint32_t i = 0; i < maxStatStreams; ++i) {
            f_oob[i].store(0, relaxed);
            f_oobHadSome[i].store(0, relaxed);
        }
    }
    return r;
}

bool unaWaveMixerDevice::deviceStep(WAVEHDR* header, bool signaled)
{
    if (realTime())
        return true;
    const bool result = unaWaveMultiStreamDevice::deviceStep(header, signaled);
    if (result)
        mix();
    return result;
}

void unaWaveMixerDevice::followOutput(unaMsAcmStreamDevice* output)
{
    f_paceCushion.store(0, relaxed);
    f_paceQueuedBefore.store(0, relaxed);
    f_paceOutput.store(output, std::memory_order_release);
}

void unaWaveMixerDevice::onRealTimer(unaAbstractTimer* sender)
{
    unaWaveMultiStreamDevice::onRealTimer(sender);
    const int32_t mixes = mixesThisTick();
    f_paceSkipsInRow.store(mixes == 0 ? f_paceSkipsInRow.load(relaxed) + 1 : 0, relaxed);
    for (int32_t i = 0; i < mixes; ++i)
        mix();
}

int32_t unaWaveMixerDevice::mixesThisTick()
{
    const unaMsAcmStreamDevice* output = f_paceOutput.load(std::memory_order_acquire);
    if (output == nullptr)
        return 1;
    const int32_t queued = output->inProgress();
    if (queued == 0 && f_paceQueuedBefore.load(relaxed) > 0) {
        f_paceDryTicks.fetch_add(1, relaxed);
        f_paceCushion.store(paceDryCushion, relaxed);
    }
    f_paceQueuedBefore.store(queued, relaxed);
    const int32_t cushion = f_paceCushion.load(relaxed);
    const int32_t low = paceLowChunks + cushion;
    const int32_t high = paceHighChunks + cushion;
    if (queued > low && queued < high)
        return 1;
    const int64_t chunk = chunkSize();
    if (chunk <= 0 || !lockNonEmptyList(f_streams, true, mixListLockTimeout))
        return 1;
    bool anyEmpty = false;
    bool anyData = false;
    bool allHoldTwo = true; // every stream with data gives a whole chunk to both mixes
    for (int32_t i = 0; i < f_streams->count(); ++i) {
        auto* stream = getStream(i);
        const int64_t held = stream != nullptr ? stream->getSize() : 0;
        if (held <= 0) {
            anyEmpty = true;
        } else {
            anyData = true;
            allHoldTwo = allHoldTwo && held >= 2 * chunk;
        }
    }
    f_streams->unlockRO();
    if (queued <= low && anyData && allHoldTwo) {
        f_paceExtraMixes.fetch_add(1, relaxed);
        return 2;
    }
    // The output has a cushion, and this mix would pad a stream with silence: it can wait a tick.
    // Nor is a chunk written that the output would drop as one too many (it takes one while it
    // holds at most overNum + 2): the streams keep it until the output plays.
    const uint32_t depth = output->overNumIn();
    const bool full = depth > 0 && queued > int32_t(depth) + 2;
    if (queued >= high && (anyEmpty || full) && f_paceSkipsInRow.load(relaxed) < paceMaxSkipsInRow) {
        f_paceSkippedTicks.fetch_add(1, relaxed);
        return 0;
    }
    return 1;
}

uint32_t unaWaveMixerDevice::mix()
{
    const WAVEFORMATEX* format = f_srcFormatExt;
    if (format == nullptr)
        return 0;
    const uint32_t size = chunkSize();
    const uint32_t bits = format->wBitsPerSample;
    const uint32_t channels = format->nChannels;
    if (size == 0 || bits == 0 || channels == 0)
        return 0; // a format the mixer cannot count samples in
    const uint32_t samples = size * 8 / (bits * channels);

    // The work buffers only grow, so steady operation allocates nothing.
    if (f_bufSrcSize < size) {
        f_bufSrc.resize(size);
        f_bufSrcSize = size;
    }
    if (f_bufDstSize < size) {
        f_bufDst.resize(size);
        f_bufDstSize = size;
    }
    uint8_t* const dst = f_bufDst.data();
    uint8_t* const src = f_bufSrc.data();
    const uint8_t silence = silenceByte(bits);

    // Held shared while the streams are read: a removal waits until this mix has read them.
    // Emptiness counts once the list is held: a mix that waited while the last stream went
    // would otherwise deliver its work buffer's previous chunk a second time.
    if (!lockNonEmptyList(f_streams, true, mixListLockTimeout))
        return 0;
    uint32_t total = 0;
    for (int32_t i = 0; i < f_streams->count(); ++i) {
        uint8_t* const buf = i == 0 ? dst : src;
        auto* stream = getStream(i);
        const int32_t read = stream != nullptr ? stream->read(buf, static_cast<int32_t>(size), true) : 0;
        const uint32_t got = read > 0 ? static_cast<uint32_t>(read) : 0;
        const bool hasStats = static_cast<uint32_t>(i) < maxStatStreams;

        // The first stream reads straight into the sum; whatever it did not fill is silence.
        if (i == 0 && got < size)
            std::memset(dst + got, silence, size - got);
        bool present;
        if (got < size) {
            if (hasStats)
                f_oob[i].store(size - got, relaxed);
            present = got > 0;
            // The rest of the chunk is silence, whether or not addSilence is on: the first
            // stream's buffer was filled up above, and a later stream's buffer would otherwise
            // still hold bytes of another stream's read.
            if (present && i > 0)
                std::memset(buf + got, silence, size - got);
        } else {
            if (hasStats) {
                const int64_t oob = f_oob[i].load(relaxed);
                if (oob > 0)
                    f_oob[i].store(oob - (oob > 600 ? 4 : oob > 100 ? 2 : 1), relaxed);
            }
            present = true;
        }
        if (hasStats)
            f_svol[i].store(
                present ? static_cast<int32_t>(volumeToLog(waveGetVolume(buf, samples, bits, false, 0, channels)) / 3)
                        : 0,
                relaxed);
        // Sums saturate stream by stream in list order, so a clipped sum stays clipped even if
        // a later stream would bring it back into range.
        if (present && i > 0)
            waveMix(src, dst, dst, channels, true, bits, bits, bits, samples);
        f_inBytes.fetch_add(got, relaxed);
        total += got;
    }
    f_streams->unlockRO();

    deliverChunk(dst, size, format);
    return total;
}
