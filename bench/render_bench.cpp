// What the renderer spends on one chunk: every channel synthesizes its chunk into its mixer
// stream, then the mixer mixes them once (the WAV file is left out). One channel of each
// waveform at full amplitude, and eight sines. Items are output samples (882 per chunk), so
// items_per_second compares directly with a render's samples per second.

#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "core/Random.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr uint32_t chunkBytes = 1764;

void renderChunks(benchmark::State& state, int32_t waveform, int channels)
{
    randomSeed(1);
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(false, false, 10u));
    mixer->setSampling(44100, 16, 1);
    mixer->assignStream(false, nullptr, false);
    uint64_t mixedBytes = 0;
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t size) { mixedBytes += size; });
    std::vector<std::unique_ptr<ToneSynth>> synths;
    for (int i = 0; i < channels; ++i) {
        auto synth = std::make_unique<ToneSynth>(chunkBytes, mixer->addStream(nullptr));
        synth->setAmplitudeFromDial(60 / channels, 60);
        synth->setFrequencyFromDial(82 + 18 * i); // 1004.5 Hz and up
        synth->setPulseType(waveform);
        synths.push_back(std::move(synth));
    }
    for (auto _ : state) {
        for (auto& synth : synths)
            synth->feedSine();
        mixer->mix();
    }
    benchmark::DoNotOptimize(mixedBytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * (chunkBytes / 2));
}

void BM_RenderChunk_Sine(benchmark::State& state)
{
    renderChunks(state, ToneSynth::pulseSine, 1);
}
void BM_RenderChunk_Triangle(benchmark::State& state)
{
    renderChunks(state, ToneSynth::pulseTriangle, 1);
}
void BM_RenderChunk_Square(benchmark::State& state)
{
    renderChunks(state, ToneSynth::pulseSquare, 1);
}
void BM_RenderChunk_Noise(benchmark::State& state)
{
    renderChunks(state, ToneSynth::pulseNoise, 1);
}
void BM_RenderChunk_EightSines(benchmark::State& state)
{
    renderChunks(state, ToneSynth::pulseSine, 8);
}

} // namespace

BENCHMARK(BM_RenderChunk_Sine);
BENCHMARK(BM_RenderChunk_Triangle);
BENCHMARK(BM_RenderChunk_Square);
BENCHMARK(BM_RenderChunk_Noise);
BENCHMARK(BM_RenderChunk_EightSines);
