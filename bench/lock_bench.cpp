// Cost of an uncontended lock hold: acquire + release on one thread, in both modes, and a
// re-entrant hold taken while the thread already holds the object.
#include "core/unaObject.h"

#include <benchmark/benchmark.h>

static void BM_AcquireReleaseShared(benchmark::State& state)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    for (auto _ : state) {
        bool ok = obj->acquire(true, 100);
        benchmark::DoNotOptimize(ok);
        obj->releaseRO();
    }
}
BENCHMARK(BM_AcquireReleaseShared);

static void BM_AcquireReleaseExclusive(benchmark::State& state)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    for (auto _ : state) {
        bool ok = obj->acquire(false, 100);
        benchmark::DoNotOptimize(ok);
        obj->releaseWO();
    }
}
BENCHMARK(BM_AcquireReleaseExclusive);

static void BM_ReentrantExclusiveWhileHoldingExclusive(benchmark::State& state)
{
    unaPtr<unaObject> obj(unaCreate<unaObject>());
    obj->acquire(false, 100);
    for (auto _ : state) {
        bool ok = obj->acquire(false, 100);
        benchmark::DoNotOptimize(ok);
        obj->releaseWO();
    }
    obj->releaseWO();
}
BENCHMARK(BM_ReentrantExclusiveWhileHoldingExclusive);
