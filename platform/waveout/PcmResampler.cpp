#include "platform/waveout/PcmResampler.h"

#include <soxr.h>

#include <cstring>

namespace platform {

namespace {

soxr_datatype_t datatypeOf(WaveSampleType type)
{
    switch (type) {
    case WaveSampleType::Int16:
        return SOXR_INT16_I;
    case WaveSampleType::Int32:
        return SOXR_INT32_I;
    default:
        return SOXR_FLOAT32_I;
    }
}

} // namespace

PcmResampler::~PcmResampler()
{
    if (soxr_)
        soxr_delete(soxr_);
}

bool PcmResampler::supports(WaveSampleType type)
{
    return type == WaveSampleType::Int16 || type == WaveSampleType::Int32 || type == WaveSampleType::Float32;
}

bool PcmResampler::open(const WaveOutLayout& layout, uint32_t outRateHz, Source source, void* state)
{
    if (soxr_ || !supports(layout.sampleType) || layout.rateHz == 0 || outRateHz == 0 || layout.numChannels == 0)
        return false;
    soxr_io_spec_t io = soxr_io_spec(datatypeOf(layout.sampleType), datatypeOf(layout.sampleType));
    io.flags |= SOXR_NO_DITHER; // the samples go out as made, as PortAudio is told too
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1); // no threads of its own
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(layout.rateHz, outRateHz, layout.numChannels, &error, &io, &quality, &runtime);
    if (!s || error) {
        if (s)
            soxr_delete(s);
        return false;
    }
    try {
        input_.assign(MaxSourceFrames * layout.bytesPerFrame, 0);
    } catch (const std::bad_alloc&) {
        soxr_delete(s);
        return false;
    }
    if (soxr_set_input_fn(s, &PcmResampler::supply, this, MaxSourceFrames)) {
        soxr_delete(s);
        return false;
    }
    soxr_ = s;
    source_ = source;
    state_ = state;
    bytesPerFrame_ = layout.bytesPerFrame;
    silenceByte_ = layout.silenceByte();
    ratio_ = double(outRateHz) / double(layout.rateHz);
    prime();
    return true;
}

void PcmResampler::prime()
{
    // libsoxr makes and grows its work buffers on use: convert silence in the largest pieces the
    // source may give, on this thread, until they have the size they keep.
    Source source = source_;
    source_ = nullptr;
    priming_ = true;
    std::vector<uint8_t> out(PrimeFrames * size_t(bytesPerFrame_));
    pull(out.data(), PrimeFrames);
    priming_ = false;
    source_ = source;
}

size_t PcmResampler::supply(void* self, const void** data, size_t requested)
{
    auto* r = static_cast<PcmResampler*>(self);
    if (requested > MaxSourceFrames)
        requested = MaxSourceFrames;
    size_t got = r->source_ ? r->source_(r->state_, r->input_.data(), requested) : 0;
    if (got == 0) {
        // Nothing queued: the output plays silence, and the converter keeps running through it.
        // A little at a time: what the converter takes in beyond what it gives out is delay.
        got = requested < SilenceFrames || r->priming_ ? requested : SilenceFrames;
        std::memset(r->input_.data(), r->silenceByte_, got * r->bytesPerFrame_);
    }
    *data = r->input_.data();
    return got;
}

void PcmResampler::pull(uint8_t* out, size_t frames)
{
    size_t done = 0;
    while (done < frames) {
        const size_t n = soxr_output(soxr_, out + done * bytesPerFrame_, frames - done);
        if (n == 0)
            break;
        done += n;
    }
    if (done < frames)
        std::memset(out + done * bytesPerFrame_, silenceByte_, (frames - done) * bytesPerFrame_);
}

void PcmResampler::clear()
{
    if (!soxr_)
        return;
    soxr_clear(soxr_);
    soxr_set_input_fn(soxr_, &PcmResampler::supply, this, MaxSourceFrames);
    prime();
}

double PcmResampler::delayInputFrames() const
{
    return soxr_ ? soxr_delay(soxr_) / ratio_ : 0.0;
}

} // namespace platform
