// The soak: Velmora's real chain (main window, mixer, output device on the PortAudio default
// output) plays for a long time while channels come and go, and a recording of the sink is
// searched for holes as it arrives. scripts/soak starts the private sound server (and the load)
// and runs this.
//
//   velmora_soak [--seconds S] [--channels N] [--warmup W]
//
// One steady pilot channel (sine, 1004.5 Hz) stays on; N others, with the random walk, the
// wobble and the distortion on, are added, turned and closed ("Schliessen") every few seconds.
// After the warm-up (W s, 5 by default) it watches:
// - holes: a run of samples quieter than a tenth of the pilot for more than 2 ms in the recording
//   (tools/ToneAnalysis.h, the real-sound checks' rule);
// - chunks the output device dropped or repeated (a near-underrun);
// - the sound server's own underruns, which PortAudio flags: our chunks reached it too late;
// - the notification spacing: how far each played-buffer notification is from 20 ms after the
//   one before, its 99th percentile;
// - the process's resident memory and CPU time.
// It prints one line and exits 1 on any hole, any chunk dropped or repeated after the warm-up,
// an output or a recording that fell behind by a tenth, or resident memory growing by more than
// 1 MiB per hour (at least 1 MiB is allowed, below the resolution of the allocator's arenas);
// 2 when it cannot run.

#include "app/Tc_form_pulse.h"
#include "app/Tc_pg_main.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/unaList.h"
#include "platform/AudioThreadPriority.h"
#include "toolkit/TApplication.h"
#include "tools/ProgramDriver.h"
#include "tools/SinkRecorder.h"
#include "tools/ToneAnalysis.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using program_driver::runEventsFor;

using sink_recorder::rateHz;

constexpr int pilotAmplitudePosition = 40; // of 60: 21333
constexpr int changeEveryMs = 3000;        // one channel closed and one added
constexpr int turnEveryMs = 1000;          // one control of one channel changed

/// Searches the recording for gaps as it arrives (the real-sound checks' rule: quieter than a
/// tenth of the tone for more than 2 ms), on the recorder's thread; only while armed.
class HoleScanner {
public:
    explicit HoleScanner(int quietLevel) : counter_(rateHz, quietLevel) {}

    void arm(bool on) { armed_.store(on); }

    void scan(const int16_t* x, size_t n)
    {
        if (!armed_.load()) {
            counter_.restart();
            return;
        }
        counter_.feed(x, n);
        holes_.store(counter_.gaps());
        longestMs_.store(counter_.longestQuietMs());
        scanned_.fetch_add(int64_t(n));
    }

    int64_t holes() const { return holes_.load(); }
    double longestQuietMs() const { return longestMs_.load(); }
    int64_t scanned() const { return scanned_.load(); }
    /// Where the first holes began, seconds after the warm-up; read once the recorder has stopped.
    const auto& firstHolesS() const { return counter_.firstGapsS(); }

private:
    std::atomic<bool> armed_{false};
    tone_analysis::GapCounter counter_; // recorder thread only
    std::atomic<int64_t> holes_{0};
    std::atomic<double> longestMs_{0};
    std::atomic<int64_t> scanned_{0};
};

/// How far each notification comes from 20 ms after the one before: a histogram in 10 us steps
/// up to 100 ms (fixed size, so the soak's own memory does not grow).
class SpacingHistogram {
public:
    void note(uint64_t nowMicros)
    {
        const uint64_t last = last_.exchange(nowMicros);
        if (last == 0 || !armed_.load())
            return;
        const int64_t deviation = std::llabs(int64_t(nowMicros - last) - 20000);
        bins_[size_t(std::min<int64_t>(deviation / 10, int64_t(bins_.size() - 1)))].fetch_add(1);
    }
    void arm(bool on) { armed_.store(on); }

    /// Notifications counted while armed.
    int64_t count() const
    {
        int64_t total = 0;
        for (const auto& b : bins_)
            total += b.load();
        return total;
    }

    double percentileMs(double p) const
    {
        const int64_t total = count();
        if (total == 0)
            return 0;
        const auto wanted = int64_t(double(total) * p);
        int64_t seen = 0;
        for (size_t i = 0; i < bins_.size(); ++i) {
            seen += bins_[i].load();
            if (seen > wanted)
                return double(i + 1) * 0.01;
        }
        return double(bins_.size()) * 0.01;
    }

private:
    std::atomic<uint64_t> last_{0};
    std::atomic<bool> armed_{false};
    std::array<std::atomic<int64_t>, 10000> bins_{};
};

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// The time of day in UTC, to the millisecond (HH:MM:SS.mmm).
std::string utcNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    return text;
}

/// The scheduling the output's notification thread runs with.
const char* notificationScheduling()
{
    const int policy = platform::schedulingPolicyOfThread("velmora-notify");
    return policy == SCHED_FIFO ? "real-time (FIFO)" : policy == SCHED_RR ? "real-time (RealtimeKit)" : "normal";
}

struct Options {
    int seconds = 60;
    int channels = 32;
    int warmup = 5;
};

bool parse(int argc, char* argv[], Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && hasValue)
            o.seconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--channels") == 0 && hasValue)
            o.channels = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--warmup") == 0 && hasValue)
            o.warmup = std::atoi(argv[++i]);
        else
            return false;
    }
    return o.seconds > o.warmup && o.warmup >= 0 && o.channels >= 0 && o.channels <= 200;
}

class Soak {
public:
    Soak(Tc_pg_main* main, uint32_t seed) : main_(main), rng_(seed) {}

    void addChannel()
    {
        main_->Button3->Click(); // "Kanal hinzufügen"
        Tc_form_pulse* pulse = main_->pulseAt(main_->pulses->count() - 1);
        if (pulse == nullptr)
            return;
        TRadioButton* radios[] = {pulse->c_rb_sine, pulse->c_rb_tr, pulse->c_rb_sq, pulse->RadioButton1};
        radios[pick(0, 3)]->click();
        pulse->c_trackBar_dial->setPosition(pick(2, 12));
        pulse->c_trackBar_period_dial->setPosition(pick(20, 1500));
        pulse->c_checkBox_random->click();
        pulse->c_checkBox_vibrate->click();
        pulse->c_checkBox_distort->click();
        others_.push_back(pulse);
    }

    void closeOldest()
    {
        while (!others_.empty() && others_.front().isNull())
            others_.pop_front();
        if (others_.empty())
            return;
        others_.front()->Button1->Click(); // "Schliessen": fades out, goes 300 ms later
        others_.pop_front();
    }

    void turnSomething()
    {
        if (others_.empty())
            return;
        QPointer<Tc_form_pulse> pulse = others_[size_t(pick(0, int(others_.size()) - 1))];
        if (pulse.isNull())
            return;
        switch (pick(0, 3)) {
        case 0:
            pulse->c_trackBar_dial->setPosition(pick(2, 12));
            break;
        case 1:
            pulse->c_trackBar_period_dial->setPosition(pick(20, 1500));
            break;
        case 2:
            pulse->c_edit_phase->setText(std::to_string(pick(0, 359)));
            break;
        default:
            pulse->c_checkBox_vibrate->click();
            break;
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    Tc_pg_main* main_;
    std::mt19937 rng_;
    std::deque<QPointer<Tc_form_pulse>> others_;
};

} // namespace

int main(int argc, char* argv[])
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: velmora_soak [--seconds S] [--channels N] [--warmup W]   (S > W)\n");
        return 2;
    }
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "velmora_soak: PULSE_SERVER is not set (scripts/soak starts a private server)\n");
        return 2;
    }
    unsetenv("VELMORA_AUDIO");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // The pilot's amplitude, as its synthesis computes it from the dial: a tenth of it is quiet.
    HoleScanner scanner(pilotAmplitudePosition * 32000 / 60 / 10);
    sink_recorder::SinkRecorder recorder([&scanner](const int16_t* x, size_t n, uint64_t) { scanner.scan(x, n); });
    std::string error;
    if (!recorder.start(sink_recorder::defaultSink, error)) {
        std::fprintf(stderr, "velmora_soak: %s\n", error.c_str());
        return 2;
    }

    QApplication application(argc, argv);
    QTemporaryDir dir;
    Tc_pg_main* const main = program_driver::showMainWindow(dir);
    SpacingHistogram spacing;
    main->waveOut->setOnAfterChunkDone([&spacing, main](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        spacing.note(platform::monotonicMicros());
        main->onOutChunkDone(sender, data, size);
    });
    runEventsFor(300);

    main->Button4->Click(); // "Ausgang öffnen"
    if (!main->isOutputOpen()) {
        std::fprintf(stderr, "velmora_soak: the output did not open\n");
        return 2;
    }
    main->Button3->Click();
    Tc_form_pulse* pilot = main->pulseAt(0);
    pilot->c_trackBar_period_dial->setPosition(82); // 1004.5 Hz
    pilot->c_trackBar_dial->setPosition(pilotAmplitudePosition);

    Soak soak(main, uint32_t(platform::monotonicMicros()));
    for (int i = 0; i < o.channels; ++i)
        soak.addChannel();

    QElapsedTimer clock;
    clock.start();
    int64_t nextChange = changeEveryMs, nextTurn = turnEveryMs;
    bool warm = false;
    double rssStart = 0, cpuStart = 0;
    int64_t droppedStart = 0, repeatsStart = 0, wallStart = 0, extraStart = 0, skippedStart = 0, dryStart = 0,
            underrunsStart = 0;
    // When drops and repeats, and the server's underruns, happened (seconds after the warm-up), to
    // set beside the holes.
    std::string troubleAt, underrunsAt;
    int64_t troubleSeen = 0, underrunsSeen = 0;
    std::string warmUtc; // when the warm-up ended, to set the offsets beside other logs of the machine
    while (clock.elapsed() < int64_t(o.seconds) * 1000) {
        runEventsFor(100);
        const int64_t now = clock.elapsed();
        if (!warm && now >= int64_t(o.warmup) * 1000) {
            warm = true;
            rssStart = residentMiB();
            cpuStart = cpuSeconds();
            wallStart = now;
            warmUtc = utcNow();
            droppedStart = main->waveOut->droppedChunks();
            repeatsStart = main->waveOut->repeatedChunks();
            extraStart = main->mixer->paceExtraMixes();
            skippedStart = main->mixer->paceSkippedTicks();
            dryStart = main->mixer->paceDryTicks();
            underrunsStart = main->waveOut->soundSystemUnderruns();
            troubleSeen = droppedStart + repeatsStart;
            underrunsSeen = underrunsStart;
            scanner.arm(true);
            spacing.arm(true);
        }
        if (warm) {
            // Adds the time to at when a counter moved since it was last seen.
            const auto noteWhen = [&](std::string& at, int64_t& seen, int64_t count) {
                if (count != seen && at.size() < 200)
                    at += " " + std::to_string((now - wallStart) / 100 / 10.0).substr(0, 6);
                seen = count;
            };
            noteWhen(troubleAt, troubleSeen, main->waveOut->droppedChunks() + main->waveOut->repeatedChunks());
            noteWhen(underrunsAt, underrunsSeen, main->waveOut->soundSystemUnderruns());
        }
        if (o.channels > 0 && now >= nextChange) {
            soak.closeOldest();
            soak.addChannel();
            nextChange += changeEveryMs;
        }
        if (now >= nextTurn) {
            soak.turnSomething();
            nextTurn += turnEveryMs;
        }
    }
    // Taken before the close: the close ends the pilot, and the recording arrives a little late.
    scanner.arm(false);
    spacing.arm(false);
    const double wallSeconds = double(clock.elapsed() - wallStart) / 1000.0;
    const int64_t played = spacing.count();
    const double cpuPercent = wallSeconds > 0 ? (cpuSeconds() - cpuStart) * 100.0 / wallSeconds : 0;
    const double rssEnd = residentMiB();
    const int64_t dropped = main->waveOut->droppedChunks() - droppedStart;
    const int64_t repeats = main->waveOut->repeatedChunks() - repeatsStart;
    const int64_t extraMixes = main->mixer->paceExtraMixes() - extraStart;
    const int64_t skippedTicks = main->mixer->paceSkippedTicks() - skippedStart;
    const int64_t dryTicks = main->mixer->paceDryTicks() - dryStart;
    const int32_t cushion = main->mixer->paceCushion();
    const int64_t underruns = main->waveOut->soundSystemUnderruns() - underrunsStart;
    const char* scheduling = notificationScheduling();

    main->Button5->Click(); // "Ausgang schliessen"
    main->Close();
    main->Free();
    recorder.stop();

    const double hours = double(o.seconds) / 3600.0;
    const double allowedGrowthMiB = std::max(1.0, hours);
    // An output that stops playing need not leave a hole: the recording may stop with it. So the
    // recording and the played chunks must both keep up with the clock.
    const bool heard = double(scanner.scanned()) > 0.9 * rateHz * (o.seconds - o.warmup);
    const auto chunksDue = int64_t(wallSeconds * 50.0);
    std::printf("soak: %d s, %d channels and the pilot, %lld holes, %lld dropped after warm-up, %lld repeats, RSS %.1f "
                "-> %.1f MiB, "
                "CPU %.1f %%, notification spacing p99 %.1f ms (longest quiet run %.1f ms, in step with the output by "
                "%lld ticks mixed twice and %lld skipped, output found dry %lld times, cushion +%d chunks, sound "
                "server ran dry %lld times, audio threads %s)\n",
                o.seconds, o.channels, static_cast<long long>(scanner.holes()), static_cast<long long>(dropped),
                static_cast<long long>(repeats), rssStart, rssEnd, cpuPercent, spacing.percentileMs(0.99),
                scanner.longestQuietMs(), static_cast<long long>(extraMixes), static_cast<long long>(skippedTicks),
                static_cast<long long>(dryTicks), cushion, static_cast<long long>(underruns), scheduling);
    if (scanner.holes() > 0 || !troubleAt.empty() || !underrunsAt.empty()) {
        std::string holesAt;
        for (int64_t i = 0; i < std::min<int64_t>(scanner.holes(), int64_t(scanner.firstHolesS().size())); ++i)
            holesAt += " " + std::to_string(scanner.firstHolesS()[size_t(i)]).substr(0, 7);
        std::fprintf(stderr,
                     "velmora_soak: first holes at (s after warm-up, in the recording):%s; drops or repeats near:%s; "
                     "the server ran dry near:%s; warm-up ended %s UTC\n",
                     holesAt.c_str(), troubleAt.c_str(), underrunsAt.c_str(), warmUtc.c_str());
    }
    bool ok = true;
    if (!heard) {
        std::fprintf(stderr, "velmora_soak: the recording did not come through (%.1f s of %d s)\n",
                     double(scanner.scanned()) / rateHz, o.seconds - o.warmup);
        ok = false;
    }
    if (double(played) < 0.9 * double(chunksDue)) {
        std::fprintf(stderr, "velmora_soak: the output played %lld chunks after the warm-up, of %lld due\n",
                     static_cast<long long>(played), static_cast<long long>(chunksDue));
        ok = false;
    }
    if (scanner.holes() > 0 || dropped > 0 || repeats > 0)
        ok = false;
    if (rssEnd - rssStart > allowedGrowthMiB) {
        std::fprintf(stderr, "velmora_soak: resident memory grew by %.2f MiB (at most %.2f allowed)\n",
                     rssEnd - rssStart, allowedGrowthMiB);
        ok = false;
    }
    return ok ? 0 : 1;
}
