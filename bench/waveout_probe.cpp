// Measures the pace of the silent wave-out device: for 10 s of 20 ms buffers (44100 Hz, 16-bit
// mono, four kept queued, each re-queued from its own notification), the spacing of the done
// notifications and how late each came after its ideal deadline (start + n x 20 ms).

#include "platform/waveout/WaveOut.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t Buffers = 500; // 10 s
constexpr size_t Queued = 4;
constexpr double PeriodMs = 20.0;

// Shared between main and the callback, which gets its address as the instance value. The time
// slots are allocated up front, so a notification stores its time without allocating.
struct Probe {
    std::vector<Clock::time_point> doneAt = std::vector<Clock::time_point>(Buffers);
    std::atomic<size_t> doneCount{0};
    // Counts buffers handed to the device, the first four included, so 496 re-queues follow before
    // it reaches 500.
    std::atomic<size_t> writeCount{0};
    HWAVEOUT handle = nullptr;
};

// Runs for each device message; for WOM_DONE, param1 is the header of the finished buffer, which
// goes straight back into the queue.
void onDone(void*, uint32_t msg, uintptr_t instance, uintptr_t param1, uintptr_t)
{
    if (msg != WOM_DONE)
        return;
    auto* probe = reinterpret_cast<Probe*>(instance);
    const size_t n = probe->doneCount.load(std::memory_order_relaxed);
    if (n < Buffers)
        probe->doneAt[n] = Clock::now();
    // The release store follows the time stamp and pairs with main's acquire load: once main reads
    // 500, all 500 times are visible.
    probe->doneCount.store(n + 1, std::memory_order_release);
    if (probe->writeCount.load(std::memory_order_relaxed) < Buffers) {
        probe->writeCount.fetch_add(1, std::memory_order_relaxed);
        waveOutWrite(probe->handle, reinterpret_cast<WAVEHDR*>(param1));
    }
}

// Nearest rank on a sorted copy, so the caller's order survives; v must not be empty. With 500
// values, p = 0.5 gives index 250 - 1 = 249. For p = 0 nothing is subtracted, since the unsigned
// index would wrap.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - (p > 0 ? 1 : 0));
    return v[i];
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main()
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 44100;
    f.wBitsPerSample = 16;
    // One 16-bit mono sample is 2 bytes, so a second takes 44100 x 2 = 88200 bytes and 20 ms takes
    // 1764.
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = 88200;

    Probe probe;
    if (waveOutOpen(&probe.handle, waveOutGetSilentDeviceId(), &f, &onDone, reinterpret_cast<uintptr_t>(&probe),
                    CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "cannot open the silent device\n");
        return 1;
    }
    std::vector<std::vector<char>> data(Queued, std::vector<char>(1764));
    std::vector<WAVEHDR> headers(Queued);
    for (size_t i = 0; i < Queued; ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = 1764;
        waveOutPrepareHeader(probe.handle, &headers[i]);
    }
    waveOutPause(probe.handle); // all four queued before the clock starts
    for (WAVEHDR& h : headers) {
        probe.writeCount.fetch_add(1);
        waveOutWrite(probe.handle, &h);
    }
    // Taken just before playback resumes, as the zero point for every deadline below.
    const Clock::time_point start = Clock::now();
    waveOutRestart(probe.handle);
    while (probe.doneCount.load(std::memory_order_acquire) < Buffers)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waveOutReset(probe.handle);
    waveOutClose(probe.handle);

    std::vector<double> gapDeviation, lateness;
    for (size_t i = 0; i < Buffers; ++i) {
        // Buffer i ends i + 1 periods after the start: the first, done at 20.4 ms, is 0.4 ms late.
        // An early one counts as negative.
        lateness.push_back(ms(probe.doneAt[i] - start) - PeriodMs * double(i + 1));
        if (i > 0)
            gapDeviation.push_back(std::fabs(ms(probe.doneAt[i] - probe.doneAt[i - 1]) - PeriodMs));
    }
    // Plain spacings for the minimum and maximum; gapDeviation has lost the sign, as 19.5 and 20.5
    // ms both give 0.5.
    std::vector<double> gaps;
    for (size_t i = 1; i < Buffers; ++i)
        gaps.push_back(ms(probe.doneAt[i] - probe.doneAt[i - 1]));

    std::printf("silent device, %zu buffers of 20 ms (%.1f s), %zu queued\n", Buffers, Buffers * PeriodMs / 1000.0,
                Queued);
    std::printf("spacing of done notifications: median %.3f ms, min %.3f ms, max %.3f ms\n", percentile(gaps, 0.5),
                percentile(gaps, 0.0), percentile(gaps, 1.0));
    std::printf("|spacing - 20 ms|: median %.3f ms, 99th percentile %.3f ms\n", percentile(gapDeviation, 0.5),
                percentile(gapDeviation, 0.99));
    // lateness is still in playing order here, so back() is the last buffer's value and shows
    // accumulated drift.
    std::printf("lateness after the ideal deadline: median %.3f ms, 99th percentile %.3f ms, max %.3f ms, "
                "last buffer %.3f ms (no drift when this stays small)\n",
                percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0), lateness.back());
    return 0;
}
