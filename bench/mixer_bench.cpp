// Cost of the mixer's tick and of one channel's whole chunk.
//
// BM_mix: one mix() over N streams that each hold whole chunks (44100/16/1, 1764 bytes). Every
// iteration refills each stream with 8 chunks OUTSIDE the timing, then times 8 mixes in a row
// with the thread's CPU clock; the Time column is the CPU time of one mix (one tick): per stream
// one read out of the stream, one level and one saturating add; us_per_stream is that divided by
// N. (The CPU column also holds the untimed refills; ignore it.) The mixer is not opened and has
// no consumer and no output stream, so the delivery costs only the (empty) hand-over.
//
// BM_channelChunk: the whole per-channel cost of one 20 ms chunk, all timed: N tone channels
// (ToneSynth, sine at spread frequencies, amplitude 45 of 60; mod 1 adds the random phase
// distortion and the wobble, the dearest synthesis) each synthesize a chunk and write it into
// their mixer stream (feedSine), then one mix() reads and adds them all. The
// us_per_channel counter is that time divided by N; channels_per_tick is how many channels fit
// in one 20 ms tick on this core at that rate.
//
// us_per_channel is CPU microseconds (the library prints the suffix "s" of an inverted rate; the
// number is microseconds).

#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "core/Random.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t chunkBytes = 1764;
constexpr double tickMicros = 20000.0;
/// Chunks a stream is refilled with per BM_mix iteration; it holds at most 9.
constexpr uint32_t ticksPerRefill = 8;

/// The mixer as the main window makes it (not opened: the benchmark thread calls mix itself),
/// without an output stream, like the program's mixer whose output stream goes with addConsumer.
unaPtr<unaWaveMixerDevice> makeMixer()
{
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    mixer->setSampling(44100, 16, 1);
    mixer->assignStream(false, nullptr, false);
    return mixer;
}

/// A rate counter whose inverted value is microseconds per count.
benchmark::Counter microsPer(double count)
{
    return benchmark::Counter(count / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// CPU time of the calling thread: the machine may be shared, so wall time says little.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_mix(benchmark::State& state)
{
    const int32_t streamCount = int32_t(state.range(0));
    auto mixer = makeMixer();
    std::vector<unaAbstractStream*> streams;
    for (int32_t i = 0; i < streamCount; ++i)
        streams.push_back(mixer->addStream());
    std::vector<int16_t> chunk(chunkBytes / 2);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = int16_t(int32_t(i * 73 % 2000) - 1000);

    bool whole = true;
    double timedSeconds = 0.0;
    for (auto _ : state) {
        for (auto* s : streams)
            for (uint32_t k = 0; k < ticksPerRefill; ++k)
                s->write(chunk.data(), chunkBytes);
        const double start = threadCpuSeconds();
        for (uint32_t k = 0; k < ticksPerRefill; ++k)
            whole &= mixer->mix() == chunkBytes * uint32_t(streamCount);
        const double seconds = threadCpuSeconds() - start;
        state.SetIterationTime(seconds / ticksPerRefill);
        timedSeconds += seconds;
    }
    if (!whole)
        state.SkipWithError("a stream did not hold a whole chunk");
    state.counters["us_per_stream"] = benchmark::Counter(timedSeconds * 1e6 / (double(ticksPerRefill) * streamCount),
                                                         benchmark::Counter::kAvgIterations);
}

void BM_channelChunk(benchmark::State& state)
{
    const int32_t channelCount = int32_t(state.range(0));
    const bool modulated = state.range(1) != 0;
    randomSeed(1);
    auto mixer = makeMixer();
    std::vector<std::unique_ptr<ToneSynth>> channels;
    for (int32_t i = 0; i < channelCount; ++i) {
        auto synth = std::make_unique<ToneSynth>(chunkBytes, mixer->addStream());
        synth->setAmplitudeFromDial(45, 60);
        synth->setFrequencyFromDial(3 + (i * 37) % 1600);
        synth->setDistort(modulated);
        synth->setVibrate(modulated);
        channels.push_back(std::move(synth));
    }

    uint32_t read = 0;
    for (auto _ : state) {
        for (auto& channel : channels)
            channel->feedSine();
        read = mixer->mix();
        benchmark::DoNotOptimize(read);
    }
    if (read != chunkBytes * uint32_t(channelCount))
        state.SkipWithError("a channel's chunk did not reach the mix");
    const double channelChunks = double(state.iterations()) * channelCount;
    state.counters["us_per_channel"] = microsPer(channelChunks);
    // Channel chunks per second of CPU time, times the 20 ms of one tick.
    state.counters["channels_per_tick"] =
        benchmark::Counter(channelChunks * tickMicros / 1e6, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_mix)->ArgName("streams")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_channelChunk)
    ->ArgNames({"channels", "mod"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({1500, 0})
    ->Args({1500, 1})
    ->Unit(benchmark::kMicrosecond);
