// Channels come and go while a steady pilot channel plays on the silent output: every chunk the
// mixer delivers is searched for a hole, a quiet run longer than 2 ms. Adding or closing a channel
// must never hold up the feeding of the channels (the output notification thread) or the mix (the
// mixer's timer thread) for longer than the little the channel streams hold in reserve, also with
// every processor busy. Where the audio threads get real-time priority the test keeps all
// processors busy with ordinary spinning threads meanwhile; without it, nothing can promise
// that, and it runs on an unloaded machine.

#include "app_support.h"

#include "audio/unaWaveMixerDevice.h"
#include "platform/AudioThreadPriority.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t rateHz = 44100;
// A hole: at least this many samples in a row (2 ms) below quietLevel. The pilot plays at full
// scale, so near its zero crossings only a sample or two is this quiet.
constexpr int32_t holeSamples = rateHz / 500;
constexpr int quietLevel = 64;

/// Watches the mixer's chunks on its timer thread: the longest quiet run across chunk borders,
/// the number of holes, and the chunk at which the first hole ended.
class HoleWatch {
public:
    void arm() { armed_.store(true); }

    void onChunk(const void* data, uint32_t size)
    {
        chunks_.fetch_add(1, std::memory_order_relaxed);
        if (!armed_.load())
            return;
        const auto* samples = static_cast<const int16_t*>(data);
        for (uint32_t i = 0; i < size / 2; ++i) {
            if (std::abs(int(samples[i])) < quietLevel) {
                ++run_;
                continue;
            }
            endRun();
        }
        armedChunks_.fetch_add(1, std::memory_order_relaxed);
    }

    int64_t holes() const { return holes_.load(); }
    int64_t longestQuietSamples() const { return longest_.load(); }
    int64_t armedChunks() const { return armedChunks_.load(); }
    int64_t firstHoleChunk() const { return firstHoleChunk_.load(); }

private:
    void endRun()
    {
        if (run_ > longest_.load(std::memory_order_relaxed))
            longest_.store(run_);
        if (run_ >= holeSamples && holes_.fetch_add(1) == 0)
            firstHoleChunk_.store(armedChunks_.load());
        run_ = 0;
    }

    std::atomic<bool> armed_{false};
    std::atomic<int64_t> chunks_{0};
    std::atomic<int64_t> armedChunks_{0};
    std::atomic<int64_t> holes_{0};
    std::atomic<int64_t> longest_{0};
    std::atomic<int64_t> firstHoleChunk_{-1};
    int64_t run_ = 0; // mixer timer thread only
};

/// Ordinary threads, two per processor, that keep every processor busy while the object lives.
class BusyProcessors {
public:
    BusyProcessors()
    {
        const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyProcessors()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

/// Whether the audio threads of this process get real-time priority (a thread of its own asks).
bool audioThreadsRunRealTime()
{
    platform::AudioScheduling got = platform::AudioScheduling::normal;
    std::thread([&got] { got = platform::raiseCurrentThreadForAudio("churn-probe"); }).join();
    return got != platform::AudioScheduling::normal;
}

int churnSeconds()
{
    const char* value = std::getenv("VELMORA_CHURN_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 8;
}

class ChannelChurn : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // Set while the mixer is closed: its timer thread reads the handler.
        main->mixer->setOnDataAvailable([this](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
            watch.onChunk(data, size);
            main->onMixerDataAvailable(sender, data, size);
        });
    }

    /// A channel with the walk, the wobble and the distortion on, at a random waveform, level and
    /// frequency: the busiest channel the synthesis has.
    Tc_form_pulse* addBusyChannel(int n)
    {
        Tc_form_pulse* pulse = addChannel();
        if (pulse == nullptr)
            return nullptr;
        TRadioButton* radios[] = {pulse->c_rb_sine, pulse->c_rb_tr, pulse->c_rb_sq, pulse->RadioButton1};
        radios[n % 4]->click();
        pulse->c_trackBar_dial->setPosition(5 + n % 20);
        pulse->c_trackBar_period_dial->setPosition(50 + (n * 97) % 1200);
        pulse->c_checkBox_random->click();
        pulse->c_checkBox_vibrate->click();
        pulse->c_checkBox_distort->click();
        return pulse;
    }

    HoleWatch watch;
};

} // namespace

TEST_F(ChannelChurn, ChannelsAddedAndClosedLeaveNoHoleInTheMix)
{
    const bool loaded = audioThreadsRunRealTime();
    if (!loaded)
        std::printf("churn: the audio threads get no real-time priority here; the machine is not loaded\n");
    ASSERT_TRUE(openOutput());
    Tc_form_pulse* pilot = addChannel();
    ASSERT_NE(pilot, nullptr);
    pilot->c_trackBar_period_dial->setPosition(82); // 1004.5 Hz
    pilot->c_trackBar_dial->setPosition(60);        // full scale
    ASSERT_TRUE(waitUntil([&] { return pilot->f_volume.load() == 32000; }, 5000 * appTestSlowdown));
    watch.arm();

    // Six busy channels; every round closes the oldest with its button (it fades out and goes
    // 300 ms later) and adds a new one.
    std::unique_ptr<BusyProcessors> load;
    if (loaded)
        load = std::make_unique<BusyProcessors>();
    std::deque<QPointer<Tc_form_pulse>> others;
    int added = 0;
    for (; added < 6; ++added)
        others.push_back(addBusyChannel(added));
    QElapsedTimer clock;
    clock.start();
    const int64_t chunksBefore = watch.armedChunks();
    int rounds = 0;
    while (clock.elapsed() < churnSeconds() * 1000) {
        runEventsFor(40);
        QPointer<Tc_form_pulse> oldest = others.front();
        others.pop_front();
        if (!oldest.isNull())
            oldest->Button1->Click();
        others.push_back(addBusyChannel(added++));
        ++rounds;
    }
    runEventsFor(Tc_form_pulse::fadeOutMs + 100);
    const qint64 elapsedMs = clock.elapsed();
    load.reset();
    const int64_t chunks = watch.armedChunks() - chunksBefore;
    std::printf("churn: %s, %d rounds, %lld chunks checked in %lld ms, longest quiet run %.2f ms, %lld holes\n",
                loaded ? "all processors busy" : "unloaded", rounds, static_cast<long long>(chunks),
                static_cast<long long>(elapsedMs), double(watch.longestQuietSamples()) * 1000.0 / rateHz,
                static_cast<long long>(watch.holes()));
    EXPECT_GT(rounds, 20);
    // The mixer kept delivering a chunk every 20 ms; a mix left out (or a tick the timer was too
    // late for) is missing here. Without real-time priority the timer may fall behind under load.
    EXPECT_GT(chunks, int64_t(elapsedMs / 20 * (loaded ? 95 : 50) / 100));
    EXPECT_EQ(watch.holes(), 0) << "first hole ended in chunk " << watch.firstHoleChunk();
}
