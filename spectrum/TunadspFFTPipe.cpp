#include "spectrum/TunadspFFTPipe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int32_t lockTimeoutMs = 100;
constexpr uint32_t formatOffset = 4; // the PCM format follows the record's first 32-bit field
} // namespace

TunadspFFTPipe::TunadspFFTPipe(Component* owner)
    : unaInOutPipe(owner), f_fft(unaCreate<unaDspFFT>(2u)), f_timer(unaCreate<unaMMTimer>(defaultUpdateIntervalMs, 0u))
{
    std::memset(f_dataProxy, 0, sizeof(f_dataProxy));
    f_timer->setOnTimer([this](unaAbstractTimer*) { timerTick(); });
}

TunadspFFTPipe::~TunadspFFTPipe() = default;

void TunadspFFTPipe::BeforeDestruction()
{
    unaInOutPipe::BeforeDestruction();
    // Normally stopped by the deactivation already; a deactivation that timed out must still
    // not leave a tick running into freed memory.
    f_timer->stop();
}

bool TunadspFFTPipe::isActive()
{
    return f_timer->isRunning();
}

uint32_t TunadspFFTPipe::doWrite(const void* data, uint32_t len, unaInOutPipe* /*provider*/)
{
    if (len > 0 && data != nullptr && isActive() && enter(false, lockTimeoutMs)) {
        std::memcpy(f_dataProxy, data, std::min(len, dataProxySize));
        leaveWO();
    }
    onNewData(data, len, this);
    return len;
}

uint32_t TunadspFFTPipe::doRead(void* /*data*/, uint32_t /*len*/)
{
    return 0;
}

uint32_t TunadspFFTPipe::getAvailableDataLen(int32_t /*index*/)
{
    return 0;
}

bool TunadspFFTPipe::doOpen()
{
    const bool result = unaInOutPipe::doOpen();
    if (result)
        f_timer->start();
    return result;
}

bool TunadspFFTPipe::doClose()
{
    f_timer->stop();
    return unaInOutPipe::doClose();
}

bool TunadspFFTPipe::windowFits(uint32_t channel) const
{
    uint64_t bytesPerSample = 0;
    switch (f_fft->bits()) {
    case 8:
        bytesPerSample = 1;
        break;
    case 16:
        bytesPerSample = 2;
        break;
    case 32:
        bytesPerSample = 4;
        break;
    default:
        return true; // other widths read nothing
    }
    const int32_t channels = f_fft->channels();
    if (channels < 0)
        return false;
    const uint64_t samples = uint64_t(channel) + uint64_t(f_fft->windowSize() - 1) * uint64_t(channels) + 1;
    return samples * bytesPerSample <= dataProxySize;
}

void TunadspFFTPipe::timerTick()
{
    if (isActive() && enter(true, lockTimeoutMs)) {
        // A window that would read past the kept block is not transformed. The channel is read
        // once: the UI may change it at any moment, and the transform must read the channel
        // that was checked.
        const uint32_t ch = channel();
        if (windowFits(ch)) {
            afterWindowCheck();
            f_fft->fft_complex_forward(f_dataProxy, ch);
        }
        leaveRO();
    }
    if (f_onFFTDone)
        f_onFFTDone(this);
}

bool TunadspFFTPipe::applyFormat(const void* data, uint32_t len, unaInOutPipe* provider, bool restoreActiveState)
{
    if (data == nullptr || len < formatOffset + sizeof(unaPCMFormat))
        return false;
    if (!enter(false, lockTimeoutMs))
        return false;
    f_localFormat.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    f_localFormatSize = len;
    unaPCMFormat pcm;
    std::memcpy(&pcm, f_localFormat.data() + formatOffset, sizeof(pcm));
    f_fft->setFormat(int32_t(pcm.pcmSamplesPerSecond), int32_t(pcm.pcmBitsPerSample), int32_t(pcm.pcmNumChannels));
    leaveWO();
    return unaInOutPipe::applyFormat(data, len, provider, restoreActiveState);
}

uint32_t TunadspFFTPipe::getFormatExchangeData(void*& data)
{
    data = nullptr;
    if (!enter(true, lockTimeoutMs))
        return 0;
    uint32_t size = 0;
    if (f_localFormatSize > 0) {
        data = std::malloc(f_localFormatSize);
        if (data != nullptr) {
            std::memcpy(data, f_localFormat.data(), f_localFormatSize);
            size = f_localFormatSize;
        }
    }
    leaveRO();
    return size;
}
