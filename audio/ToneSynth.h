#pragma once
// ToneSynth: the synthesis state and the chunk synthesis of one tone channel.
//
// How it works: feedSine runs once per played chunk on the output notification thread. It
// takes the phase accumulator, phase offset, step and amplitude at the start of the chunk,
// computes one chunk of 16-bit mono samples (sine, triangle, square or white noise, with the
// amplitude ramping towards its target by 1 per sample, the optional random phase jumps and
// the wobble), stores the oscillator state back, appends the chunk to the channel's mixer
// stream unless five chunks are already waiting there, and steps the random walk of the
// frequency, which hands new dial positions to the UI thread through FrequencyDialLink.
//
// The sine samples may also come in two steps. advanceChunk runs the oscillator sample by sample
// as feedSine does and writes every sample but the sine's; for a sine sample it only records the
// angle and the amplitude. The second step, sineSamples, turns recorded angles and amplitudes
// into sine samples; it depends on nothing else, so any stretch of it may run on any thread, at
// any time after the first. The C library's sin is by far the dearest part of a sine, so a
// caller that renders ahead (the renderer) runs the first step for many chunks and shares the
// second between threads. feedSine computes each sine sample where its angle is: on one thread
// that is cheaper than writing the records and reading them back.
//
// The parameter setters run on the UI thread. Every field the two threads share is an atomic
// read and written as a whole value (relaxed): the amplitude target, waveform, switches,
// deltas and counters take effect at the next sample, the phase offset and step at the next
// chunk. A step the UI sets while a chunk is being synthesized wins over the step the chunk
// would store at its end (see setStep / commitStep). feedSine allocates nothing.

#include <atomic>
#include <cstdint>
#include <limits>

class unaAbstractStream;

/// The frequency dial as the random walk sees it. The window that owns the dial implements it.
/// All four calls come from the synthesis (output notification) thread, never the UI thread:
/// minPosition, maxPosition and position return values the window mirrors (e.g. in atomics) and
/// never touch the control; requestPosition only hands q over to the UI thread (ideally
/// without allocating, e.g. an atomic "pending position" that a queued call picks up) and
/// returns at once. On the UI thread the window then sets the dial's position, whose change
/// handling applies setFrequencyFromDial when the position really changed.
struct FrequencyDialLink {
    virtual ~FrequencyDialLink() = default;
    virtual int32_t minPosition() const = 0;
    virtual int32_t maxPosition() const = 0;
    virtual int32_t position() const = 0;
    virtual void requestPosition(int32_t q) = 0;
};

class ToneSynth {
public:
    static constexpr uint32_t bufferSamples = 65536;
    /// Largest chunk feedSine synthesizes; larger chunk sizes are cut to this.
    static constexpr uint32_t maxChunkBytes = bufferSamples * 2;
    /// 20 ms of 16-bit mono at 44100 samples per second.
    static constexpr uint32_t defaultChunkBytes = 1764;
    /// A chunk is dropped while this many chunks (of f_chunkSize bytes) are queued in the stream.
    static constexpr uint32_t maxQueuedChunks = 5;

    /// The amplitude the first step records for a sample that is not a sine sample.
    static constexpr int32_t notSine = std::numeric_limits<int32_t>::min();

    /// Waveforms (f_pulseType).
    static constexpr int32_t pulseSine = 1;
    static constexpr int32_t pulseTriangle = 2;
    static constexpr int32_t pulseSquare = 3;
    static constexpr int32_t pulseNoise = 4;

    /// Initial state of a new channel with the controls' initial values applied: sine,
    /// amplitude dial 1 of 60 (target 533), frequency dial 3 (step 0.3), phase 0, volume 0.
    explicit ToneSynth(uint32_t chunkSizeBytes = defaultChunkBytes, unaAbstractStream* channelStream = nullptr,
                       FrequencyDialLink* dial = nullptr);
    virtual ~ToneSynth() = default;
    ToneSynth(const ToneSynth&) = delete;
    ToneSynth& operator=(const ToneSynth&) = delete;

    /// Synthesizes one chunk into f_buf, offers it to the stream and steps the random walk.
    /// sender (the caller, e.g. the main window) is ignored. Called on the output notification
    /// thread only, one call at a time, while the caller guarantees the object stays alive (the
    /// channel list's read lock).
    void feedSine(const void* sender = nullptr);
    /// Samples per chunk: f_chunkSize (cut to maxChunkBytes) in 16-bit samples, a last odd byte
    /// counting as a whole sample.
    uint32_t chunkSamples() const;

    /// feedSine without the stream and without the sine's second step: synthesizes one chunk
    /// of chunkSamples() samples into samples, except that for a sine sample it records the
    /// angle into angles and the amplitude into amplitudes; every other sample has notSine as
    /// its amplitude. Then stores the oscillator state and steps the random walk as feedSine
    /// does. sineSamples over the chunk completes it. True when the chunk has a sine sample.
    /// The arrays hold at least chunkSamples() elements. Synthesis thread.
    bool advanceChunk(int16_t* samples, double* angles, int32_t* amplitudes);
    /// Appends a chunk of chunkSamples() samples to the stream, as feedSine does with its own:
    /// not while maxQueuedChunks chunks wait there already, nor without a stream.
    void offerChunk(const int16_t* samples);
    /// The second step: samples[i] = the sine sample of angles[i] and amplitudes[i] (the
    /// formula of sineOfDegrees times the amplitude, truncated) for every i in begin..end-1
    /// whose amplitude is not notSine; the others are left alone. Touches nothing else, so it
    /// runs on any thread, on disjoint stretches at once.
    static void sineSamples(const double* angles, const int32_t* amplitudes, int16_t* samples, uint32_t begin,
                            uint32_t end);

    /// sin(degrees / 180 * pi) as the sine waveform computes it: in IEEE double, divided by
    /// 180, multiplied by the double nearest pi, then the C library's std::sin, with no step
    /// fused. The sample is this times the amplitude, truncated, so where that product lies on
    /// an integer the last bit counts (sin of 210 degrees is -0.5000000000000001: times 22 it
    /// gives -11). The same C library therefore gives the same samples. Any thread.
    static double sineOfDegrees(double degrees);
    /// Percent of full scale for an amplitude dial position, as the channel's label shows it:
    /// position * 100 / max rounded to the nearest integer, ties to even; 0 when either is not
    /// positive.
    static int32_t amplitudePercent(int32_t position, int32_t max);

    // Parameter rules; UI thread.

    /// Amplitude target from the amplitude dial: position * 32000 div maxPosition, kept to
    /// 0..32000 (0 when maxPosition is not positive).
    void setAmplitudeFromDial(int32_t position, int32_t maxPosition);
    /// Frequency from the frequency dial: nominal step position * 0.1 degrees per sample
    /// (12.25 Hz per position at 44100 samples per second); sets the step to it (cancelling the
    /// wobble offset) and both deltas, positive. Positions are kept to 0..1800 (at most the
    /// Nyquist frequency, so one wrap per sample always brings the phase back below 360).
    void setFrequencyFromDial(int32_t position);
    /// Phase offset in degrees. Values outside 0..360 are reduced modulo 360 (400 acts as 40,
    /// -30 as 330); a value that is not finite counts as 0.
    void setPhase(double degrees);
    /// Waveform, one of the pulse constants; other values leave the buffer's samples unchanged.
    void setPulseType(int32_t type);
    void setDistort(bool on);
    /// On: step = nominal - 5 * f_sdelta, then the wobble runs. Off: nominal step, both
    /// wobble counters cleared.
    void setVibrate(bool on);
    /// Switches the random walk; its first step comes with the next chunk.
    void setRandom(bool on);
    /// Target amplitude 0: the ramp brings the channel down by 1 per sample.
    void fadeOut();

    /// Sets f_step from the UI thread. A chunk being synthesized meanwhile does not overwrite
    /// it; the new step takes effect from the next chunk. May wait (yielding) for the few
    /// instructions during which the synthesis stores its own step.
    void setStep(double step);
    /// Synthesis side of the step exchange: the generation to read at the start of a chunk.
    uint32_t stepGeneration() const { return f_stepGeneration.load(std::memory_order_acquire); }
    /// Stores step as f_step unless the UI has set a step since generation was read.
    /// True when stored. Called on the synthesis thread.
    bool commitStep(uint32_t generation, double step);

    // Synthesis state. Fields that only the synthesis thread changes after construction are
    // atomics too, so the UI (and tests) may read them at any time.

    int16_t f_buf[bufferSamples]; ///< the chunk being synthesized, sample i at index i
    uint32_t f_chunkSize;         ///< bytes per chunk; set before the channel is fed, then fixed
    std::atomic<bool> f_isRandom{false};
    std::atomic<int32_t> f_randomCountDown{0}; ///< chunks until the next walk step
    std::atomic<int32_t> f_pulseType{pulseSine};
    std::atomic<double> f_period{0.0};       ///< phase accumulator, degrees, below 360
    std::atomic<double> f_step{0.0};         ///< degrees per sample; write it with setStep
    std::atomic<double> f_stepOriginal{0.0}; ///< nominal step from the frequency dial
    std::atomic<double> f_phase{0.0};        ///< phase offset, degrees, 0..360
    std::atomic<int32_t> f_volume{0};        ///< amplitude in effect, 0..32000
    std::atomic<int32_t> f_newVolume{0};     ///< target amplitude, 0..32000
    std::atomic<bool> f_doDistort{false};
    std::atomic<int32_t> f_dtCount{0}; ///< samples since the last distortion jump; a jump comes once it passes the step
    std::atomic<double> f_ddelta{0.0}; ///< distortion jump added to the phase, degrees: step / 3, negated in 6 of 10
    std::atomic<bool> f_doVibrate{false};
    std::atomic<double> f_sdelta{0.0}; ///< wobble step added to the step, degrees per sample: nominal / 90, signed
    std::atomic<int32_t> f_sdCount{0}; ///< wobble steps since the last change of direction (turns after 10)
    std::atomic<int32_t> f_spCount{0}; ///< periods (wraps of f_period) since the last wobble step (steps after 11)
    /// The channel's mixer input stream (owned by the mixer), or null: then the oscillator
    /// runs but nothing is written. Set before the channel is fed; cleared after it is unlisted.
    unaAbstractStream* stream;
    /// The frequency dial for the random walk, or null (then the walk only counts down).
    /// Set before the channel is fed.
    FrequencyDialLink* frequencyDial;

protected:
    /// Called on the synthesis thread once a chunk's samples are computed and before the
    /// chunk publishes its state (in advanceChunk the sine samples are still to come). A
    /// subclass may watch the chunk here, or act as the UI would in the middle of a chunk; the
    /// base does nothing.
    virtual void afterRender() {}

private:
    // Even: nobody is writing f_step; odd: one side is storing it. Every store adds 2.
    std::atomic<uint32_t> f_stepGeneration{0};
};
