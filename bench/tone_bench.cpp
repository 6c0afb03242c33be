// Cost of one channel's chunk synthesis (feedSine) per waveform, in ns per sample.
// The channel has no stream here, so only the synthesis is measured, not the stream copy.
// Arguments: waveform (1 sine, 2 triangle, 3 square, 4 noise), frequency dial position,
// modulations (0 none, 1 distortion and wobble). The ns_per_sample counter is CPU time; the
// library prints it with the suffix "s" of an inverted rate, the number is nanoseconds.

#include "audio/ToneSynth.h"
#include "core/Random.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_feedSine(benchmark::State& state)
{
    auto synth = std::make_unique<ToneSynth>();
    synth->setPulseType(int32_t(state.range(0)));
    synth->setFrequencyFromDial(int32_t(state.range(1)));
    synth->setAmplitudeFromDial(45, 60);
    const bool modulated = state.range(2) != 0;
    synth->setDistort(modulated);
    synth->setVibrate(modulated);
    randomSeed(1);
    const uint32_t samples = synth->f_chunkSize / 2;
    for (auto _ : state) {
        synth->feedSine();
        benchmark::DoNotOptimize(synth->f_buf[samples - 1]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * samples);
    // A rate inverted is seconds per item; counting items in billions makes it nanoseconds.
    state.counters["ns_per_sample"] = benchmark::Counter(double(state.iterations()) * samples / 1e9,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void waveforms(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"wave", "pos", "mod"});
    for (int64_t wave = 1; wave <= 4; ++wave) {
        b->Args({wave, 3, 0});    // 36.75 Hz, the default
        b->Args({wave, 1600, 0}); // 19600 Hz: a period wrap every 2 to 3 samples
        b->Args({wave, 3, 1});    // distortion jumps every sample, wobble
        b->Args({wave, 1600, 1});
    }
}

} // namespace

BENCHMARK(BM_feedSine)->Apply(waveforms);
