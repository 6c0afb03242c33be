// In-place complex forward FFT, single precision: our transform beside FFTW (plan made with
// FFTW_MEASURE) and KISS FFT, at 512 and 4096 points; and the whole PCM path of the spectrum
// display (16-bit mono block to 512 complex bins, lock included).
//
// Transforms are unscaled, so repeating one in place grows the values by up to N each time;
// every engine restarts from the same random input after four transforms (a copy of the block,
// a few percent of one transform, identical for all engines) so no value reaches infinity.
// Needs FFTW 3 (fftw3f) and KISS FFT (kissfft-float); CMake builds it only when both are found.

#include "spectrum/unaDspFFT.h"
#include "spectrum/unaFFTclass.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int restartEvery = 4;

// A block of n complex values in FFTW's aligned memory, and its starting contents.
struct Block {
    explicit Block(int n) : n(n), input(size_t(2 * n))
    {
        std::mt19937 gen(12345u + uint32_t(n));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : input)
            v = dist(gen);
        data = static_cast<float*>(fftwf_malloc(sizeof(float) * size_t(2 * n)));
        restart();
    }
    ~Block() { fftwf_free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    void restart() { std::memcpy(data, input.data(), sizeof(float) * input.size()); }

    int n;
    std::vector<float> input;
    float* data = nullptr;
};

template <class Transform> void run(benchmark::State& state, Block& block, Transform transform)
{
    int count = 0;
    for (auto _ : state) {
        if (++count == restartEvery) {
            count = 0;
            block.restart();
        }
        transform();
        benchmark::DoNotOptimize(block.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["ns_per_fft"] =
        benchmark::Counter(double(state.iterations()) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_velmora(benchmark::State& state)
{
    const int n = int(state.range(0));
    int T = 0;
    while ((1 << T) < n)
        ++T;
    Block block(n);
    unaPtr<unaFFTclass> fft(unaCreate<unaFFTclass>(T));
    auto* data = reinterpret_cast<tComplexFloat*>(block.data);
    run(state, block, [&] { fft->fft(data, data); });
}

void BM_fftw(benchmark::State& state)
{
    const int n = int(state.range(0));
    Block block(n);
    auto* data = reinterpret_cast<fftwf_complex*>(block.data);
    // Measuring overwrites the array, so the input is copied in after planning.
    fftwf_plan plan = fftwf_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    block.restart();
    run(state, block, [&] { fftwf_execute(plan); });
    fftwf_destroy_plan(plan);
}

// KISS FFT works in place through a scratch copy it allocates on every call; that is its
// in-place cost. The out-of-place row shows the transform alone.
void BM_kiss(benchmark::State& state)
{
    const int n = int(state.range(0));
    Block block(n);
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    auto* data = reinterpret_cast<kiss_fft_cpx*>(block.data);
    run(state, block, [&] { kiss_fft(cfg, data, data); });
    kiss_fft_free(cfg);
}

void BM_kiss_outOfPlace(benchmark::State& state)
{
    const int n = int(state.range(0));
    Block block(n);
    std::vector<kiss_fft_cpx> out(static_cast<size_t>(n));
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    auto* data = reinterpret_cast<kiss_fft_cpx*>(block.data);
    run(state, block, [&] { kiss_fft(cfg, data, out.data()); });
    benchmark::DoNotOptimize(out.data());
    kiss_fft_free(cfg);
}

// One block of the display: 512 16-bit mono samples converted and transformed under the lock.
void BM_dspFFT_pcm16(benchmark::State& state)
{
    unaPtr<unaDspFFT> dsp(unaCreate<unaDspFFT>(512u));
    dsp->setFormat(44100, 16, 1);
    std::vector<int16_t> samples(512);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    for (int16_t& s : samples)
        s = int16_t(dist(gen));
    for (auto _ : state) {
        dsp->fft_complex_forward(samples.data(), 0);
        benchmark::DoNotOptimize(dsp->dataC());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_fft"] =
        benchmark::Counter(double(state.iterations()) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_velmora)->Arg(512)->Arg(4096);
BENCHMARK(BM_fftw)->Arg(512)->Arg(4096);
BENCHMARK(BM_kiss)->Arg(512)->Arg(4096);
BENCHMARK(BM_kiss_outOfPlace)->Arg(512)->Arg(4096);
BENCHMARK(BM_dspFFT_pcm16);
