#include "platform/waveout/PortAudioWaveOut.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// PortAudio's functions other than the stream callback are not meant to be called from several
// threads at once; every call of ours goes through this mutex. The callback never takes it.
std::mutex& paMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool g_paReady = false; // written once inside outputDevices' initialisation

void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

/// Points fd 2 at /dev/null for its lifetime, then puts the old stderr back.
class StderrSilencer {
public:
    StderrSilencer()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && devNull >= 0)
            dup2(devNull, 2);
        if (devNull >= 0)
            ::close(devNull);
    }
    ~StderrSilencer()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            ::close(saved_);
        }
    }
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

private:
    int saved_ = -1;
};

std::vector<PortAudioOutputInfo> initialiseAndList()
{
    std::vector<PortAudioOutputInfo> list;
    std::lock_guard lock(paMutex());
    snd_lib_error_set_handler(quietAlsaError);
    StderrSilencer silencer;
    if (Pa_Initialize() != paNoError)
        return list;
    g_paReady = true;
    const PaDeviceIndex defaultOut = Pa_GetDefaultOutputDevice();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxOutputChannels <= 0)
            continue;
        PortAudioOutputInfo entry;
        entry.paIndex = i;
        entry.name = info->name ? info->name : "";
        entry.maxChannels = info->maxOutputChannels;
        entry.isDefault = i == defaultOut;
        list.push_back(std::move(entry));
    }
    return list;
}

PaSampleFormat sampleFormatOf(WaveSampleType type)
{
    switch (type) {
    case WaveSampleType::UInt8:
        return paUInt8;
    case WaveSampleType::Int16:
        return paInt16;
    case WaveSampleType::Int24:
        return paInt24;
    case WaveSampleType::Int32:
        return paInt32;
    case WaveSampleType::Float32:
        return paFloat32;
    }
    return paInt16;
}

PaStreamParameters parametersFor(int paIndex, const WaveOutLayout& layout)
{
    PaStreamParameters p{};
    p.device = paIndex;
    p.channelCount = layout.numChannels;
    p.sampleFormat = sampleFormatOf(layout.sampleType);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(paIndex);
    // The high latency: the queue of 20 ms buffers above us is the cushion that matters, and a
    // larger device buffer rides out a busy machine without underruns.
    p.suggestedLatency = info ? info->defaultHighOutputLatency : 0.1;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

MMRESULT resultOf(PaError error)
{
    switch (error) {
    case paNoError:
        return MMSYSERR_NOERROR;
    case paInvalidDevice:
        return MMSYSERR_BADDEVICEID;
    case paDeviceUnavailable:
        return MMSYSERR_ALLOCATED;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
    case paIncompatibleHostApiSpecificStreamInfo:
        return WAVERR_BADFORMAT;
    case paInsufficientMemory:
        return MMSYSERR_NOMEM;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi:
        return MMSYSERR_NODRIVER;
    case paUnanticipatedHostError: {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorCode == -EBUSY)
            return MMSYSERR_ALLOCATED;
        return MMSYSERR_ERROR;
    }
    default:
        return MMSYSERR_ERROR;
    }
}

} // namespace

const std::vector<PortAudioOutputInfo>& PortAudioWaveOut::outputDevices()
{
    static const std::vector<PortAudioOutputInfo> list = initialiseAndList();
    return list;
}

uint32_t PortAudioWaveOut::version()
{
    return uint32_t(Pa_GetVersion());
}

MMRESULT PortAudioWaveOut::checkFormat(int paIndex, const WaveOutLayout& layout)
{
    outputDevices();
    std::lock_guard lock(paMutex());
    if (!g_paReady)
        return MMSYSERR_NODRIVER;
    const PaStreamParameters params = parametersFor(paIndex, layout);
    return resultOf(Pa_IsFormatSupported(nullptr, &params, layout.rateHz));
}

MMRESULT PortAudioWaveOut::create(int paIndex, const WaveOutLayout& layout, WaveOutCallback callback,
                                  uintptr_t instance, PortAudioWaveOut*& stream)
{
    stream = nullptr;
    outputDevices();
    auto* self = new PortAudioWaveOut(layout, callback, instance);
    PaError error;
    {
        std::lock_guard lock(paMutex());
        if (!g_paReady) {
            delete self;
            return MMSYSERR_NODRIVER;
        }
        const PaStreamParameters params = parametersFor(paIndex, layout);
        // No clipping or dithering: the frames go out exactly as the caller made them.
        error = Pa_OpenStream(&self->stream_, nullptr, &params, layout.rateHz, paFramesPerBufferUnspecified,
                              paClipOff | paDitherOff, &PortAudioWaveOut::onAudio, self);
        if (error != paNoError)
            self->stream_ = nullptr;
    }
    if (error != paNoError) {
        const MMRESULT r = resultOf(error);
        delete self;
        return r;
    }
    stream = self;
    return MMSYSERR_NOERROR;
}

PortAudioWaveOut::PortAudioWaveOut(const WaveOutLayout& layout, WaveOutCallback callback, uintptr_t instance)
    : WaveOutStream(layout, callback, instance)
{
}

PortAudioWaveOut::~PortAudioWaveOut()
{
    if (stream_)
        stopConsumer();
}

MMRESULT PortAudioWaveOut::startConsumer()
{
    std::lock_guard lock(paMutex());
    return resultOf(Pa_StartStream(stream_));
}

void PortAudioWaveOut::stopConsumer()
{
    std::lock_guard lock(paMutex());
    if (stream_) {
        Pa_CloseStream(stream_); // aborts first when the stream is still running
        stream_ = nullptr;
    }
}

void PortAudioWaveOut::returnAllPending()
{
    std::lock_guard lock(paMutex());
    // After Pa_AbortStream the callback thread has ended: the rings are ours until the restart.
    Pa_AbortStream(stream_);
    moveAllPendingToDone();
    offset_ = 0;
    played_.store(0, std::memory_order_relaxed);
    signalDone();
    // Should the device refuse to start again, later buffers stay queued until the next reset.
    Pa_StartStream(stream_);
}

uint64_t PortAudioWaveOut::playedBytes()
{
    return played_.load(std::memory_order_relaxed);
}

int PortAudioWaveOut::onAudio(const void*, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
                              PaStreamCallbackFlags, void* userData)
{
    auto* self = static_cast<PortAudioWaveOut*>(userData);
    self->fillOutput(static_cast<uint8_t*>(output), size_t(frameCount) * self->layout_.bytesPerFrame);
    return paContinue;
}

void PortAudioWaveOut::fillOutput(uint8_t* out, size_t bytes)
{
    // Real-time thread: no allocation, no lock, no call into the engine.
    bool finished = false;
    uint64_t copied = 0;
    if (!paused()) {
        WAVEHDR* header = nullptr;
        while (bytes > 0 && frontPending(header)) {
            const size_t left = header->dwBufferLength - offset_;
            const size_t n = left < bytes ? left : bytes;
            if (n > 0)
                std::memcpy(out, header->lpData + offset_, n);
            out += n;
            bytes -= n;
            copied += n;
            offset_ += uint32_t(n);
            if (offset_ == header->dwBufferLength) {
                finishFrontPending();
                offset_ = 0;
                finished = true;
            }
        }
    }
    if (bytes > 0)
        std::memset(out, layout_.silenceByte(), bytes);
    if (copied)
        played_.fetch_add(copied, std::memory_order_relaxed);
    if (finished)
        signalDone();
}

} // namespace platform
