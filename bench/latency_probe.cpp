// Measures Velmora's latency through its own chain (main window, mixer, output device on the
// PortAudio default output) from a recording of a PulseAudio null sink:
// - open to sound: from pressing "Ausgang öffnen" (and at once "Kanal hinzufügen", a channel at
//   full amplitude) to the first sample of the channel in the recording;
// - dial to sound: from a turn of the frequency dial (1004.5 Hz <-> 2009 Hz) to the point where
//   the recording changes frequency.
//
//   eval "$(scripts/sound-server.sh start pulse)"      # or pipewire
//   build/bench/latency_probe [--runs N] [--sink NAME]
//   scripts/sound-server.sh stop "$VELMORA_SERVER_DIR"
//
// It records the monitor of the server's default sink (velnull, a null sink that never rewinds)
// with parec. Times are measured on the monotonic clock; a recorded sample's time is when its
// 20 ms fragment arrived, less the samples after it (so up to one fragment late).

#include "app/Tc_form_pulse.h"
#include "app/Tc_pg_main.h"
#include "toolkit/TApplication.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "tools/ProgramDriver.h"
#include "tools/SinkRecorder.h"
#include "tools/ToneAnalysis.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using program_driver::runEventsFor;

using sink_recorder::rateHz;

constexpr int audibleLevel = 64;
constexpr int lowPosition = 82;   // 1004.5 Hz
constexpr int highPosition = 164; // 2009 Hz

/// Everything recorded, with the arrival time of every block.
class Recording {
public:
    void add(const int16_t* samples, size_t count, uint64_t endMicros)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.insert(samples_.end(), samples, samples + count);
        ends_.push_back({samples_.size(), endMicros});
    }

    /// Sound time of sample index (microseconds, monotonic).
    uint64_t timeOf(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::upper_bound(ends_.begin(), ends_.end(), index,
                                   [](size_t i, const BlockEnd& e) { return i < e.endIndex; });
        if (it == ends_.end())
            return 0;
        return it->endMicros - uint64_t(double(it->endIndex - 1 - index) * 1e6 / rateHz);
    }

    /// The first sample index whose sound time is at or after micros (size() when none yet).
    size_t indexAt(uint64_t micros)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const BlockEnd& e : ends_) {
            if (e.endMicros < micros)
                continue;
            const double before = double(e.endMicros - micros) * rateHz / 1e6;
            const size_t back = size_t(before);
            return e.endIndex > back ? e.endIndex - back : 0;
        }
        return samples_.size();
    }

    std::vector<int16_t> copy(size_t from, size_t to)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        to = std::min(to, samples_.size());
        return from < to ? std::vector<int16_t>(samples_.begin() + long(from), samples_.begin() + long(to))
                         : std::vector<int16_t>();
    }

    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size();
    }

private:
    struct BlockEnd {
        size_t endIndex;
        uint64_t endMicros;
    };
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::vector<BlockEnd> ends_;
};

/// Milliseconds from micros to the first audible sample recorded after it; negative when none
/// came within timeoutMs.
double msToFirstSound(Recording& rec, uint64_t micros, int timeoutMs)
{
    const uint64_t limit = micros + uint64_t(timeoutMs) * 1000;
    size_t from = 0;
    while (platform::monotonicMicros() < limit + 200000) {
        from = rec.indexAt(micros);
        const std::vector<int16_t> tail = rec.copy(from, rec.size());
        for (size_t i = 0; i < tail.size(); ++i)
            if (std::abs(int(tail[i])) >= audibleLevel) {
                const uint64_t at = rec.timeOf(from + i);
                return at >= micros ? double(at - micros) / 1000.0 : 0.0;
            }
        runEventsFor(20);
    }
    return -1;
}

/// Milliseconds from micros to the point where the recording's tone goes from fromHz to toHz
/// (5 ms windows, stepped by 1 ms; the change is at the middle of the first window where toHz is
/// the stronger); negative when it did not change within timeoutMs.
double msToFrequencyChange(Recording& rec, uint64_t micros, double fromHz, double toHz, int timeoutMs)
{
    runEventsFor(timeoutMs);
    const size_t from = rec.indexAt(micros);
    const std::vector<int16_t> x = rec.copy(from, rec.size());
    const size_t window = rateHz / 200;
    const size_t hop = rateHz / 1000;
    for (size_t at = 0; at + window <= x.size(); at += hop) {
        const double pFrom = tone_analysis::goertzelPower(&x[at], window, fromHz, rateHz);
        const double pTo = tone_analysis::goertzelPower(&x[at], window, toHz, rateHz);
        if (pTo > pFrom) {
            const uint64_t t = rec.timeOf(from + at + window / 2);
            return t >= micros ? double(t - micros) / 1000.0 : 0.0;
        }
    }
    return -1;
}

struct Figures {
    std::vector<double> values;
    void add(double v)
    {
        if (v >= 0)
            values.push_back(v);
        else
            ++missed;
    }
    int missed = 0;
    void print(const char* name) const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        if (v.empty()) {
            std::printf("%s: no measurement (%d missed)\n", name, missed);
            return;
        }
        std::printf("%s: median %.0f ms, min %.0f ms, max %.0f ms (%zu measurements%s)\n", name, v[v.size() / 2],
                    v.front(), v.back(), v.size(), missed ? ", some missed" : "");
    }
};

} // namespace

int main(int argc, char* argv[])
{
    int runs = 5;
    std::string sink = sink_recorder::defaultSink;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--sink") == 0 && i + 1 < argc)
            sink = argv[++i];
        else {
            std::fprintf(stderr, "usage: latency_probe [--runs N] [--sink NAME]   (PULSE_SERVER must name a private "
                                 "server whose default sink is NAME, velnull by default)\n");
            return 2;
        }
    }
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "latency_probe: PULSE_SERVER is not set; start a private server first "
                             "(eval \"$(scripts/sound-server.sh start pulse)\")\n");
        return 2;
    }
    unsetenv("VELMORA_AUDIO");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    Recording rec;
    sink_recorder::SinkRecorder recorder([&rec](const int16_t* s, size_t n, uint64_t end) { rec.add(s, n, end); });
    std::string error;
    if (!recorder.start(sink, error)) {
        std::fprintf(stderr, "latency_probe: %s\n", error.c_str());
        return 2;
    }

    QApplication application(argc, argv);
    QTemporaryDir dir;
    Tc_pg_main* const main = program_driver::showMainWindow(dir);
    // Where the time goes: the first mixed chunk, the first played buffer, the first mixed chunk
    // with the channel in it, after each open.
    std::atomic<uint64_t> firstMix{0}, firstPlayed{0}, firstToneMixed{0};
    main->mixer->setOnDataAvailable([&, main](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        const uint64_t now = platform::monotonicMicros();
        uint64_t none = 0;
        firstMix.compare_exchange_strong(none, now);
        const auto* x = static_cast<const int16_t*>(data);
        for (uint32_t i = 0; i < size / 2; ++i)
            if (std::abs(int(x[i])) >= audibleLevel) {
                none = 0;
                firstToneMixed.compare_exchange_strong(none, now);
                break;
            }
        main->onMixerDataAvailable(sender, data, size);
    });
    // The queues a dial turn waits behind: the output's buffers and the channel's stream, seen at
    // every notification once the tone runs.
    std::atomic<bool> steady{false};
    std::atomic<int64_t> notes{0}, queuedBuffers{0}, streamChunks{0};
    main->waveOut->setOnAfterChunkDone([&, main](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        uint64_t none = 0;
        firstPlayed.compare_exchange_strong(none, platform::monotonicMicros());
        main->onOutChunkDone(sender, data, size);
        if (steady.load()) {
            notes.fetch_add(1);
            queuedBuffers.fetch_add(main->waveOut->inProgress());
            if (Tc_form_pulse* pulse = main->pulseAt(0); pulse != nullptr && pulse->stream != nullptr)
                streamChunks.fetch_add(pulse->stream->getSize() / 1764);
        }
    });
    Figures toFirstMix, toFirstPlayed, toToneMixed;
    runEventsFor(500); // parec is connected, the sink idles

    Figures openToSound, dialToSound;
    for (int run = 0; run < runs; ++run) {
        firstMix = 0;
        firstPlayed = 0;
        firstToneMixed = 0;
        const uint64_t pressed = platform::monotonicMicros();
        main->Button4->Click(); // "Ausgang öffnen"
        if (!main->isOutputOpen()) {
            std::fprintf(stderr, "latency_probe: the output did not open\n");
            return 1;
        }
        main->Button3->Click(); // "Kanal hinzufügen"
        Tc_form_pulse* pulse = main->pulseAt(0);
        pulse->c_trackBar_period_dial->setPosition(lowPosition);
        pulse->c_trackBar_dial->setPosition(60);
        openToSound.add(msToFirstSound(rec, pressed, 3000));
        auto since = [pressed](uint64_t t) { return t > pressed ? double(t - pressed) / 1000.0 : -1.0; };
        toFirstMix.add(since(firstMix));
        toFirstPlayed.add(since(firstPlayed));
        toToneMixed.add(since(firstToneMixed));
        runEventsFor(700);
        steady = true;

        for (int turn = 0; turn < 4; ++turn) {
            const bool up = turn % 2 == 0;
            const uint64_t turned = platform::monotonicMicros();
            pulse->c_trackBar_period_dial->setPosition(up ? highPosition : lowPosition);
            dialToSound.add(msToFrequencyChange(rec, turned, up ? 1004.5 : 2009.0, up ? 2009.0 : 1004.5, 700));
        }
        steady = false;
        main->Button5->Click(); // "Ausgang schliessen"
        runEventsFor(600);
    }
    main->Close();
    main->Free();
    recorder.stop();

    std::printf("latency through the program's chain, PortAudio default output on the sound server's sink %s, "
                "%d runs\n",
                sink.c_str(), runs);
    openToSound.print("open to first sound");
    toFirstMix.print("  of which: open to the first mixed chunk (silence)");
    toFirstPlayed.print("  open to the first played buffer (its notification)");
    toToneMixed.print("  open to the first mixed chunk with the channel");
    dialToSound.print("dial turn to sound");
    if (notes.load() > 0)
        std::printf("  behind a turn, at each notification on average: %.1f buffers in the output, %.1f chunks in "
                    "the channel's stream\n",
                    double(queuedBuffers.load()) / double(notes.load()),
                    double(streamChunks.load()) / double(notes.load()));
    return openToSound.values.empty() || dialToSound.values.empty() ? 1 : 0;
}
