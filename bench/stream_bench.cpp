// Steady-state cost of a memory stream: one 1764-byte chunk (20 ms of 16-bit mono audio at
// 44100 Hz) written and read back, as the mixer's channel streams do every tick.
#include "core/unaMemoryStream.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_MemoryStreamRoundTrip1764(benchmark::State& state)
{
    unaPtr<unaMemoryStream> stream(unaCreate<unaMemoryStream>(100));
    stream->setMaxSize(10 * 1764);
    std::vector<uint8_t> in(1764, 0x55), out(1764);
    // Warm the chunk cache so that the loop measures the steady state.
    stream->write(in.data(), 1764);
    stream->read(out.data(), 1764, true);
    for (auto _ : state) {
        int32_t w = stream->write(in.data(), 1764);
        int32_t r = stream->read(out.data(), 1764, true);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1764);
}
BENCHMARK(BM_MemoryStreamRoundTrip1764);
