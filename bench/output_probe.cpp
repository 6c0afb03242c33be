// Measures the pace of the output device's chunk-done notifications in the program's chain: a
// real-time mixer (overNum 10) whose only consumer is the output device (overNum 5), one tone
// channel whose ToneSynth is fed by every notification, 44100 Hz, 16 bits, mono.
//
// Usage: output_probe [seconds=10] [silent|mapper]
//   silent: the silent device (default; VELMORA_AUDIO=silent is set)
//   mapper: the wave mapper as the service finds it (PortAudio, e.g. a PulseAudio null sink)
// From the first notification on, the spacing of consecutive notifications is compared with the
// chunk period of 20 ms. Prints the median, 99th percentile and maximum of that deviation in
// microseconds, the mean rate, the output's clock against the system's (the slope of a straight
// line fitted through the notification times, in parts per million: the output plays that much
// faster than the mixer's ticks), how often the mixer mixed twice or skipped a tick to keep in
// step with it, and what was dropped on the way.

#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t rateHz = 44100;
constexpr uint32_t chunkBytes = 1764;
constexpr int64_t periodMicros = 20000;

struct Recorder {
    std::vector<uint64_t> at; // notification times in µs, preallocated
    std::atomic<size_t> count{0};

    void record()
    {
        const size_t i = count.load(std::memory_order_relaxed);
        if (i < at.size()) {
            at[i] = platform::monotonicMicros();
            count.store(i + 1, std::memory_order_release);
        }
    }
};

int64_t percentile(const std::vector<int64_t>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t i = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[i];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string target = argc > 2 ? argv[2] : "silent";
    if (target == "silent") {
        setenv("VELMORA_AUDIO", "silent", 1);
    } else if (target != "mapper") {
        std::fprintf(stderr, "usage: output_probe [seconds] [silent|mapper]\n");
        return 2;
    }

    Recorder rec;
    rec.at.resize(size_t(seconds) * 50 * 2 + 1000);

    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    out->setSampling(rateHz, 16, 1);
    mixer->setSampling(rateHz, 16, 1);
    mixer->addConsumer(out.get(), true);
    mixer->followOutput(out.get()); // as the main window does
    unaAbstractStream* channel = mixer->addStream(nullptr);
    ToneSynth synth(chunkBytes, channel, nullptr);
    synth.setStep(360.0 * 1000.0 / rateHz);
    std::atomic<bool> feeding{true};
    out->setOnAfterChunkDone([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        rec.record();
        if (feeding.load(std::memory_order_relaxed))
            synth.feedSine();
    });

    const MMRESULT r = out->open(false, 10002, 0, true);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "output_probe: open failed: %s\n", unaWaveOutDevice::getErrorText(r).c_str());
        return 1;
    }
    mixer->open(false, 10002, 0, true);
    // The measurement runs for the given time from the first notification on.
    const uint64_t openedAt = platform::monotonicMicros();
    while (rec.count.load(std::memory_order_acquire) == 0 && platform::monotonicMicros() - openedAt < 10'000'000)
        platform::sleepMs(1);
    const uint64_t firstAt = platform::monotonicMicros();
    while (platform::monotonicMicros() - firstAt < uint64_t(seconds) * 1'000'000)
        platform::sleepMs(10);
    feeding = false;
    const size_t n = rec.count.load(std::memory_order_acquire);
    mixer->close(10012);
    out->close(10012);

    if (n < 2) {
        std::printf("output_probe (%s): %zu notifications, nothing to measure\n", target.c_str(), n);
        return 1;
    }
    std::vector<int64_t> deviation;
    for (size_t i = 1; i < n; ++i)
        deviation.push_back(std::llabs(int64_t(rec.at[i] - rec.at[i - 1]) - periodMicros));
    std::sort(deviation.begin(), deviation.end());
    const double spanS = double(rec.at[n - 1] - rec.at[0]) / 1e6;
    std::printf("output_probe (%s, %d s): %zu notifications, %.2f per second\n", target.c_str(), seconds, n,
                double(n - 1) / spanS);
    std::printf("spacing deviation from 20 ms: median %lld us, p99 %lld us, max %lld us\n",
                static_cast<long long>(percentile(deviation, 0.5)), static_cast<long long>(percentile(deviation, 0.99)),
                static_cast<long long>(deviation.back()));
    // Least squares through (time, index): notifications per microsecond, against one per 20 ms.
    double meanT = 0, meanI = 0;
    for (size_t i = 0; i < n; ++i) {
        meanT += double(rec.at[i] - rec.at[0]);
        meanI += double(i);
    }
    meanT /= double(n);
    meanI /= double(n);
    double sTT = 0, sTI = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dt = double(rec.at[i] - rec.at[0]) - meanT;
        sTT += dt * dt;
        sTI += dt * (double(i) - meanI);
    }
    const double ppm = sTT > 0 ? (sTI / sTT * double(periodMicros) - 1.0) * 1e6 : 0.0;
    std::printf("the output's clock against the system's: %+.1f ppm; the mixer mixed twice %lld times and skipped "
                "%lld ticks to keep in step\n",
                ppm, static_cast<long long>(mixer->paceExtraMixes()), static_cast<long long>(mixer->paceSkippedTicks()));
    std::printf("dropped at the output: %lld bytes (%lld chunks); mixer stream overloads: %lld bytes\n",
                static_cast<long long>(out->inOverloadTotal()),
                static_cast<long long>(out->inOverloadTotal() / chunkBytes),
                static_cast<long long>(mixer->outOverloadTotal()));
    return 0;
}
