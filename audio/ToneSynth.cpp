#include "audio/ToneSynth.h"

#include "core/Random.h"
#include "core/unaAbstractStream.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr int32_t maxVolume = 32000;
constexpr int32_t maxFrequencyPosition = 1800;

// Drops the fraction towards zero and keeps the low 16 bits, as the buffer stores samples.
inline int16_t truncatedSample(double value)
{
    return int16_t(int32_t(value));
}

// The sine of the sample's formula, step by step in IEEE double: the angle in degrees divided by
// 180, times the double nearest pi, then the C library's sin; the sample is that times the
// amplitude, truncated. No shortcut: where the product lies on an integer its last bit decides
// the sample. The library is built with -ffp-contract=off, so no two steps are fused.
inline double sineOfDegreesInline(double A)
{
    double x = A / 180.0;
    x = x * std::numbers::pi;
    return std::sin(x);
}

// The sine sample of angle A (degrees) and amplitude V, truncated.
inline int16_t sineSample(double A, int32_t V)
{
    return truncatedSample(sineOfDegreesInline(A) * V);
}

// The oscillator state of the chunk being synthesized, kept in registers by renderSamples.
struct ChunkState {
    uint32_t generation; // the step generation read at the start of the chunk
    double H;            // phase offset
    double firstStep;    // the step the chunk started with
    double P;            // phase accumulator
    double S;            // step
    int32_t V;           // amplitude
    int32_t dtCount;     // samples since the last distortion jump
    double ddeltaSeen;   // the distortion delta as last read from the field
    double ddelta;       // the distortion delta with the sign this chunk gave it
    uint64_t rng;        // the process-wide generator's state, advanced here draw by draw
    uint64_t drawsFrom;  // the generator's state at the start of the chunk
    int32_t pulse;       // the waveform the chunk started with
};

// Where the synthesis puts a chunk's samples: samples[i]. When the sine samples are deferred to
// the second step, a sine sample's angle and amplitude go into angles[i] and amplitudes[i]
// instead (both unused otherwise).
struct ChunkOut {
    int16_t* samples;
    double* angles;
    int32_t* amplitudes;
};

// The same draw as Random(n) for n > 0, from the generator state in a register.
inline int32_t drawBelow(uint64_t& rng, uint32_t n)
{
    const uint64_t old = rng;
    rng = Pcg32::advance(old);
    return int32_t(Pcg32::scale(Pcg32::output(old), n));
}

// Sample i: the waveform pulse at phase offset H plus accumulator P and amplitude V, written
// into out.samples (an unknown waveform leaves it unchanged). Deferred, a sine sample only
// records its angle and amplitude (and lowers firstSine, the index of the chunk's first sine
// sample, to i), and any other sample, once the chunk has had a sine sample, records notSine as
// its amplitude, so that the second step passes it by. The angle is computed here, where a
// waveform needs it, so the noise loop does without it.
template <bool Deferred>
inline void renderSample(int32_t pulse, double H, double P, int32_t V, uint64_t& rng, uint32_t i, const ChunkOut& out,
                         uint32_t& firstSine, uint32_t none)
{
    double A = H + P;
    if (!(A < 360.0))
        A -= 360.0;
    switch (pulse) {
    case ToneSynth::pulseSine:
        if constexpr (Deferred) {
            out.angles[i] = A;
            out.amplitudes[i] = V;
            firstSine = std::min(firstSine, i);
        } else {
            out.samples[i] = sineSample(A, V);
        }
        return;
    case ToneSynth::pulseTriangle: {
        double t;
        if (A <= 90.0)
            t = V * A / 90.0;
        else if (A <= 270.0)
            t = V * (180.0 - A) / 90.0;
        else
            t = V * (A - 360.0) / 90.0;
        // Within 0..360 the value is already within -V..V; the limit only guards an angle
        // that strayed further (a phase far below zero after jumps at a new, larger delta).
        out.samples[i] = truncatedSample(std::clamp(t, double(-V), double(V)));
        break;
    }
    case ToneSynth::pulseSquare:
        out.samples[i] = int16_t(A < 180.0 ? -V : V);
        break;
    case ToneSynth::pulseNoise:
        out.samples[i] = int16_t((V * (drawBelow(rng, 10000) - 5000)) / 5000);
        break;
    default:
        break;
    }
    if constexpr (Deferred) {
        if (firstSine != none) [[unlikely]]
            out.amplitudes[i] = ToneSynth::notSine;
    }
}

// Samples 0..numSamples-1 of s's chunk (deferred: the first step of them); returns the index of
// the first sine sample when deferred, numSamples when there is none. The fields the UI may
// change are read at every sample, as always; Expected is the waveform the chunk started with,
// whose code is compiled in directly, and a sample of another waveform (the UI switched it
// mid-chunk) takes the general path.
template <int32_t Expected, bool Deferred>
inline uint32_t renderSamples(ToneSynth& s, const uint32_t numSamples, const ChunkOut& out, ChunkState& c)
{
    const double H = c.H;
    double P = c.P;
    double S = c.S;
    int32_t V = c.V;
    int32_t dtCount = c.dtCount;
    double ddeltaSeen = c.ddeltaSeen;
    double ddelta = c.ddelta;
    uint64_t rng = c.rng;
    uint32_t firstSine = numSamples;

    for (uint32_t i = 0; i < numSamples; ++i) {
        // The ramp moves first, so the very first sample of a new channel already has amplitude 1.
        // Mostly the amplitude is at its target, and a predicted branch is then cheaper than
        // computing the step.
        const int32_t target = s.f_newVolume.load(relaxed);
        if (V != target) [[unlikely]]
            V += V < target ? 1 : -1;

        const int32_t pulse = s.f_pulseType.load(relaxed);
        if (pulse == Expected) [[likely]]
            renderSample<Deferred>(Expected, H, P, V, rng, i, out, firstSine, numSamples);
        else
            renderSample<Deferred>(pulse, H, P, V, rng, i, out, firstSine, numSamples);

        P += S;

        if (s.f_doDistort.load(relaxed)) {
            if (++dtCount > S) {
                dtCount = 0;
                const double current = s.f_ddelta.load(relaxed);
                if (current != ddeltaSeen)
                    ddelta = ddeltaSeen = current;
                P += ddelta;
                if (drawBelow(rng, 10) > 3)
                    ddelta = -ddelta;
            }
        } else {
            dtCount = 0;
        }

        if (!(P < 360.0)) [[unlikely]] {
            P -= 360.0;
            // Only "more than 10" matters, so the count stops at 11 instead of running into
            // overflow while the wobble is off. Incremented by RMW so that a reset from the UI
            // (wobble off) is never lost.
            int32_t periods = s.f_spCount.load(relaxed);
            if (periods <= 10)
                periods = s.f_spCount.fetch_add(1, relaxed) + 1;
            if (periods > 10 && s.f_doVibrate.load(relaxed)) {
                s.f_spCount.store(0, relaxed);
                double sdelta = s.f_sdelta.load(relaxed);
                S += sdelta;
                // Rare (every 11 periods), so a direct RMW; a new delta from the UI wins.
                if (s.f_sdCount.fetch_add(1, relaxed) + 1 > 9) {
                    s.f_sdelta.compare_exchange_strong(sdelta, -sdelta, relaxed);
                    s.f_sdCount.store(0, relaxed);
                }
            }
        }
    }

    c.P = P;
    c.S = S;
    c.V = V;
    c.dtCount = dtCount;
    c.ddeltaSeen = ddeltaSeen;
    c.ddelta = ddelta;
    c.rng = rng;
    return firstSine;
}

// The chunk's start: the oscillator state as the fields hold it.
ChunkState startChunk(const ToneSynth& s)
{
    ChunkState c{};
    c.generation = s.stepGeneration();
    c.P = s.f_period.load(relaxed);
    c.H = s.f_phase.load(relaxed);
    c.firstStep = s.f_step.load(relaxed);
    c.S = c.firstStep;
    c.V = s.f_volume.load(relaxed);
    // Only the synthesis thread changes the distortion counter, so it lives in a register for
    // the chunk.
    c.dtCount = s.f_dtCount.load(relaxed);
    // The distortion delta's sign flips in a register; f_ddelta keeps the value last seen there
    // until the chunk ends, so a differing value at a jump is one the UI has just set.
    c.ddeltaSeen = s.f_ddelta.load(relaxed);
    c.ddelta = c.ddeltaSeen;
    c.rng = randomState();
    c.drawsFrom = c.rng;
    c.pulse = s.f_pulseType.load(relaxed);
    return c;
}

// The chunk's samples (deferred: the first step of them), numSamples of them; returns what
// renderSamples returns.
template <bool Deferred> uint32_t renderChunk(ToneSynth& s, ChunkState& c, const ChunkOut& out, uint32_t numSamples)
{
    // The waveform is still read at every sample; the loop is only compiled for the one the
    // chunk starts with, so that its samples skip the dispatch and keep the state in registers.
    switch (c.pulse) {
    case ToneSynth::pulseSine:
        return renderSamples<ToneSynth::pulseSine, Deferred>(s, numSamples, out, c);
    case ToneSynth::pulseTriangle:
        return renderSamples<ToneSynth::pulseTriangle, Deferred>(s, numSamples, out, c);
    case ToneSynth::pulseSquare:
        return renderSamples<ToneSynth::pulseSquare, Deferred>(s, numSamples, out, c);
    case ToneSynth::pulseNoise:
        return renderSamples<ToneSynth::pulseNoise, Deferred>(s, numSamples, out, c);
    default:
        return renderSamples<0, Deferred>(s, numSamples, out, c);
    }
}

// Hands the generator back, only if this chunk drew from it: a chunk without draws leaves the
// shared word alone.
void returnGenerator(const ChunkState& c)
{
    if (c.rng != c.drawsFrom)
        randomSetState(c.rng);
}

// The chunk's end: its oscillator state into the fields, where the UI has not changed them.
void publishChunk(ToneSynth& s, ChunkState& c)
{
    s.f_period.store(c.P, relaxed);
    s.f_volume.store(c.V, relaxed);
    s.f_dtCount.store(c.dtCount, relaxed);
    // Publish the delta's sign unless the UI set a new delta since it was last seen.
    if (c.ddelta != c.ddeltaSeen)
        s.f_ddelta.compare_exchange_strong(c.ddeltaSeen, c.ddelta, relaxed);
    // The step changes during a chunk only through the wobble; store it unless the UI set one.
    if (c.S != c.firstStep)
        s.commitStep(c.generation, c.S);
}

// Random walk of the frequency dial, one step every third chunk.
void stepRandomWalk(ToneSynth& s)
{
    const int32_t countDown = s.f_randomCountDown.load(relaxed);
    if (s.f_isRandom.load(relaxed) && countDown < 1) {
        if (FrequencyDialLink* dial = s.frequencyDial) {
            const int32_t position = dial->position();
            int32_t q = position + 30 - Random(60);
            if (q <= dial->minPosition())
                q = dial->minPosition();
            if (q >= dial->maxPosition())
                q = dial->maxPosition();
            // The dial runs its change handling only for a real change; do not even queue one.
            if (q != position)
                dial->requestPosition(q);
        }
        int32_t expected = countDown;
        s.f_randomCountDown.compare_exchange_strong(expected, 2, relaxed);
    } else {
        // Wrapping (unsigned) decrement: the count runs on while the walk is off.
        int32_t expected = countDown;
        s.f_randomCountDown.compare_exchange_strong(expected, int32_t(uint32_t(countDown) - 1u), relaxed);
    }
}

} // namespace

ToneSynth::ToneSynth(uint32_t chunkSizeBytes, unaAbstractStream* channelStream, FrequencyDialLink* dial)
    : f_buf{}, f_chunkSize(chunkSizeBytes), stream(channelStream), frequencyDial(dial)
{
    // The controls' initial values: amplitude dial 1 of 60, frequency dial 3, phase 0.
    setAmplitudeFromDial(1, 60);
    setFrequencyFromDial(3);
    setPhase(0.0);
}

uint32_t ToneSynth::chunkSamples() const
{
    const uint32_t chunkBytes = std::min(f_chunkSize, maxChunkBytes);
    return chunkBytes == 0 ? 0 : ((chunkBytes - 1) >> 1) + 1;
}

void ToneSynth::feedSine(const void* /*sender*/)
{
    // Both steps at once: with the sine computed where its angle is, no record is written and
    // read back.
    ChunkState c = startChunk(*this);
    renderChunk<false>(*this, c, ChunkOut{f_buf, nullptr, nullptr}, chunkSamples());
    returnGenerator(c);
    afterRender();
    publishChunk(*this, c);

    offerChunk(f_buf);
    stepRandomWalk(*this);
}

void ToneSynth::offerChunk(const int16_t* samples)
{
    // Back-pressure: keep the channel at most a few chunks ahead of the mixer.
    const uint32_t chunkBytes = std::min(f_chunkSize, maxChunkBytes);
    if (stream && chunkBytes > 0) {
        if (int64_t(stream->getSize()) < int64_t(maxQueuedChunks) * chunkBytes)
            stream->write(samples, int32_t(chunkBytes));
    }
}

bool ToneSynth::advanceChunk(int16_t* samples, double* angles, int32_t* amplitudes)
{
    const uint32_t numSamples = chunkSamples();
    ChunkState c = startChunk(*this);
    const uint32_t firstSine = renderChunk<true>(*this, c, ChunkOut{samples, angles, amplitudes}, numSamples);
    // The samples before the first sine were written before anyone knew a sine would follow;
    // without a sine at all, the whole chunk is marked.
    std::fill(amplitudes, amplitudes + firstSine, notSine);
    const bool sines = firstSine < numSamples;
    returnGenerator(c);
    afterRender();
    publishChunk(*this, c);
    stepRandomWalk(*this);
    return sines;
}

void ToneSynth::sineSamples(const double* angles, const int32_t* amplitudes, int16_t* samples, uint32_t begin,
                            uint32_t end)
{
    for (uint32_t i = begin; i < end; ++i) {
        const int32_t V = amplitudes[i];
        if (V != notSine)
            samples[i] = sineSample(angles[i], V);
    }
}

double ToneSynth::sineOfDegrees(double degrees)
{
    return sineOfDegreesInline(degrees);
}

void ToneSynth::setAmplitudeFromDial(int32_t position, int32_t maxPosition)
{
    int32_t volume = 0;
    if (maxPosition > 0)
        volume = int32_t(std::clamp<int64_t>(int64_t(position) * maxVolume / maxPosition, 0, maxVolume));
    f_newVolume.store(volume, relaxed);
}

void ToneSynth::setFrequencyFromDial(int32_t position)
{
    const double nominal = std::clamp(position, 0, maxFrequencyPosition) * 0.1;
    f_stepOriginal.store(nominal, relaxed);
    setStep(nominal);
    f_sdelta.store(nominal / 90.0, relaxed);
    f_ddelta.store(nominal / 3.0, relaxed);
}

void ToneSynth::setPhase(double degrees)
{
    if (!std::isfinite(degrees))
        degrees = 0.0;
    if (degrees < 0.0 || degrees > 360.0) {
        degrees = std::fmod(degrees, 360.0);
        if (degrees < 0.0)
            degrees += 360.0;
        if (degrees >= 360.0 || degrees == 0.0) // -360 and fmod's -0 both land on 0
            degrees = 0.0;
    }
    f_phase.store(degrees, relaxed);
}

void ToneSynth::setPulseType(int32_t type)
{
    f_pulseType.store(type, relaxed);
}

void ToneSynth::setDistort(bool on)
{
    f_doDistort.store(on, relaxed);
}

void ToneSynth::setVibrate(bool on)
{
    if (on) {
        setStep(f_stepOriginal.load(relaxed) - 5.0 * f_sdelta.load(relaxed));
        f_doVibrate.store(true, relaxed);
    } else {
        // Switch off before restoring the step: a chunk that starts after the step's store then
        // sees the wobble off and cannot move the step again.
        f_doVibrate.store(false, relaxed);
        f_sdCount.store(0, relaxed);
        f_spCount.store(0, relaxed);
        setStep(f_stepOriginal.load(relaxed));
    }
}

void ToneSynth::setRandom(bool on)
{
    f_isRandom.store(on, relaxed);
    f_randomCountDown.store(0, relaxed);
}

void ToneSynth::fadeOut()
{
    f_newVolume.store(0, relaxed);
}

void ToneSynth::setStep(double step)
{
    // Take the odd "writing" state from an even generation. The synthesis holds the odd state
    // only for the one store at the end of a chunk, so this spins at most that long.
    uint32_t generation = f_stepGeneration.load(relaxed);
    for (;;) {
        if (generation & 1u) {
            std::this_thread::yield();
            generation = f_stepGeneration.load(relaxed);
            continue;
        }
        if (f_stepGeneration.compare_exchange_weak(generation, generation + 1, std::memory_order_acquire, relaxed))
            break;
    }
    f_step.store(step, relaxed);
    f_stepGeneration.store(generation + 2, std::memory_order_release);
}

bool ToneSynth::commitStep(uint32_t generation, double step)
{
    // An odd generation was read while the UI was storing: its step is the newer one.
    if (generation & 1u)
        return false;
    uint32_t expected = generation;
    if (!f_stepGeneration.compare_exchange_strong(expected, generation + 1, std::memory_order_acquire, relaxed))
        return false;
    f_step.store(step, relaxed);
    f_stepGeneration.store(generation + 2, std::memory_order_release);
    return true;
}

int32_t ToneSynth::amplitudePercent(int32_t position, int32_t max)
{
    if (position <= 0 || max <= 0)
        return 0;
    const int64_t scaled = int64_t(position) * 100;
    int64_t quotient = scaled / max;
    const int64_t twiceRest = (scaled % max) * 2;
    if (twiceRest > max || (twiceRest == max && (quotient & 1) != 0))
        ++quotient;
    return int32_t(quotient);
}
