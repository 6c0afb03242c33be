#include "audio/unaWaveMultiStreamDevice.h"

#include "core/unaMemoryStream.h"

namespace {

constexpr int32_t lockTimeoutStreams = 1000;
constexpr int32_t newStreamLockTimeout = 100;

} // namespace

unaWaveMultiStreamDevice::unaWaveMultiStreamDevice(bool realTime, bool autoAddSilence, uint32_t overNum)
    : unaWaveSoftwareDevice(realTime, true, overNum)
{
    f_autoAddSilence = autoAddSilence;
    f_streams = unaCreate<unaObjectList>(true, false);
}

unaWaveMultiStreamDevice::~unaWaveMultiStreamDevice()
{
    // The timer and the loop are gone (BeforeDestruction): no one reads the streams any more.
    unaFree(f_streams);
}

unaAbstractStream* unaWaveMultiStreamDevice::addStream(unaAbstractStream* stream)
{
    if (!acquire(false, lockTimeoutStreams))
        return nullptr;
    const bool made = stream == nullptr;
    if (made) {
        auto* ms = unaCreate<unaMemoryStream>(newStreamLockTimeout);
        const uint32_t depth = f_inOverCN.load(std::memory_order_relaxed);
        ms->setMaxSize(static_cast<int32_t>(depth * chunkSize()));
        // The stream never holds depth chunks (it refuses the write that would reach them): with
        // one less ready here, its producer and the mix allocate nothing, from the first chunk on.
        if (depth > 1 && chunkSize() > 0)
            ms->reserveChunks(static_cast<int32_t>(depth - 1), static_cast<int32_t>(chunkSize()));
        stream = ms;
    }
    if (f_streams->add(stream) < 0) {
        // The list could not be had: a stream made here is not handed out half-registered.
        if (made)
            unaFree(stream);
        stream = nullptr;
    }
    releaseWO();
    return stream;
}

bool unaWaveMultiStreamDevice::removeStream(unaAbstractStream* stream)
{
    if (stream == nullptr || !acquire(false, lockTimeoutStreams))
        return false;
    // removeItem holds the list exclusively, so it waits for a mix that holds it shared.
    const bool removed = f_streams->removeItem(stream, 2);
    releaseWO();
    return removed;
}

unaAbstractStream* unaWaveMultiStreamDevice::getStream(int32_t index)
{
    return static_cast<unaAbstractStream*>(f_streams->get(index));
}

void unaWaveMultiStreamDevice::visitStream(unaAbstractStream* /*stream*/) {}

void unaWaveMultiStreamDevice::visitStreams()
{
    if (!f_streams->lock(true))
        return;
    for (int32_t i = 0; i < f_streams->count(); ++i)
        if (auto* stream = getStream(i))
            visitStream(stream);
    f_streams->unlockRO();
}
