// The real-time mixer as the main window runs it (real-time, no silence padding, overNum 10,
// 44100/16/1): its timer hands one chunk per 20 ms to the consumer, nothing while it has no
// stream, and a silent chunk at every tick while its streams are empty.

#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/wave_device_support.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace {

constexpr uint32_t chunkBytes = 1764;
constexpr uint32_t chunkSamples = chunkBytes / 2;
/// Generous: the sanitizer builds and a busy machine slow start-up and the first ticks.
constexpr int32_t waitLimitMs = 20000;

/// The mixer as the main window makes it, with a record of every tick: how many chunks the
/// tick delivered. Only the timer's thread writes the record; ticks run one after another.
class TickLogMixer : public unaWaveMixerDevice {
public:
    static constexpr int32_t maxTicks = 4096;

    TickLogMixer() : unaWaveMixerDevice(true, false, 10u)
    {
        setOnDataAvailable([this](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            const auto* samples = static_cast<const int16_t*>(data);
            const bool silent = std::all_of(samples, samples + size / 2, [](int16_t s) { return s == 0; });
            if (size != chunkBytes)
                wrongSize.fetch_add(1);
            if (silent)
                silentChunks.fetch_add(1);
            delivered.fetch_add(1);
        });
    }

    std::atomic<int32_t> ticks{0};
    std::atomic<int32_t> delivered{0};
    std::atomic<int32_t> silentChunks{0};
    std::atomic<int32_t> wrongSize{0};
    std::atomic<int32_t> perTick[maxTicks]{};
    platform::Event tickEvent{false, false};

    /// Waits until at least count ticks have run; false when they did not come in time.
    bool waitForTicks(int32_t count)
    {
        const uint64_t start = platform::monotonicMicros();
        while (ticks.load() < count) {
            if (platform::monotonicMicros() - start > uint64_t(waitLimitMs) * 1000)
                return false;
            tickEvent.wait(100);
        }
        return true;
    }

    /// True when every tick from index first up to the last one run delivered exactly expected chunks.
    ::testing::AssertionResult ticksDelivered(int32_t first, int32_t expected)
    {
        const int32_t last = std::min(ticks.load(), maxTicks);
        for (int32_t k = first; k < last; ++k)
            if (perTick[k].load() != expected)
                return ::testing::AssertionFailure()
                       << "tick " << k << " delivered " << perTick[k].load() << " chunks, not " << expected;
        return ::testing::AssertionSuccess() << (last - first) << " ticks checked";
    }

protected:
    void onRealTimer(unaAbstractTimer* sender) override
    {
        const int32_t before = delivered.load();
        unaWaveMixerDevice::onRealTimer(sender);
        const int32_t k = ticks.load();
        if (k < maxTicks)
            perTick[k].store(delivered.load() - before);
        ticks.store(k + 1);
        tickEvent.set();
    }
};

/// A consumer that notes when every chunk reaches it (its own write is refused: it stays closed).
class TimedConsumer {
public:
    static constexpr int32_t maxChunks = 4096;

    TimedConsumer() : device(unaCreate<TestWaveDevice>(false, 0u))
    {
        device->setSampling(44100, 16, 1);
        device->onWriteCalled = [this](const void* data, uint32_t size) {
            const int32_t n = count.load();
            if (n < maxChunks)
                arrivalMicros[n] = platform::monotonicMicros();
            if (size == chunkBytes) {
                const auto* s = static_cast<const int16_t*>(data);
                if (std::any_of(s, s + chunkSamples, [](int16_t v) { return v != 0; }))
                    audible.fetch_add(1);
            }
            count.store(n + 1);
            if (n > 0 && n < maxChunks && arrivalMicros[n] - arrivalMicros[0] >= spanMicros)
                spanReached.set();
            if (afterChunk)
                afterChunk();
        };
    }

    unaPtr<TestWaveDevice> device;
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> audible{0};
    uint64_t arrivalMicros[maxChunks] = {};
    uint64_t spanMicros = 2'000'000;
    platform::Event spanReached{true, false};
    /// Runs on the mixer's thread after every chunk, as the output device's completion would.
    std::function<void()> afterChunk;
};

TEST(MixerRealTime, OneStreamDeliversFiftyChunksPerSecondToTheConsumer)
{
    TimedConsumer consumer;
    // One tone channel fed once per delivered chunk, as the played chunks drive it in the program.
    auto channel = std::make_unique<ToneSynth>(chunkBytes);
    unaPtr<TickLogMixer> mixer(unaCreate<TickLogMixer>());
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(consumer.device.get(), true), 0);
    channel->stream = mixer->addStream();
    ASSERT_NE(channel->stream, nullptr);
    consumer.afterChunk = [&] { channel->feedSine(); };

    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(mixer->realTimer()->interval(), 20u);
    const bool spanned = consumer.spanReached.wait(waitLimitMs);
    ASSERT_EQ(mixer->close(10012), MMSYSERR_NOERROR);
    ASSERT_TRUE(spanned) << "only " << consumer.count << " chunks arrived";

    const int32_t n = std::min(consumer.count.load(), TimedConsumer::maxChunks);
    const double spanSeconds = double(consumer.arrivalMicros[n - 1] - consumer.arrivalMicros[0]) / 1e6;
    const double chunksPerSecond = (n - 1) / spanSeconds;
    RecordProperty("chunks", n);
    RecordProperty("chunks_per_second_x1000", int(chunksPerSecond * 1000));
    EXPECT_GE(spanSeconds, 2.0);
    EXPECT_NEAR(chunksPerSecond, 50.0, 3.0) << n << " chunks in " << spanSeconds << " s";

    // Every tick delivered one chunk, to the callback and then to the consumer.
    EXPECT_EQ(mixer->ticks, mixer->delivered);
    EXPECT_EQ(consumer.count, mixer->delivered);
    EXPECT_TRUE(mixer->ticksDelivered(0, 1));
    EXPECT_EQ(mixer->wrongSize, 0);
    // The first tick finds the channel's stream empty; from then on every chunk carries the
    // tone synthesized after the previous one.
    EXPECT_EQ(mixer->silentChunks, 1);
    EXPECT_EQ(consumer.audible, consumer.count - 1);
}

TEST(MixerRealTime, DeliversNothingWithoutStreamsAndSilenceEveryTickWithEmptyOnes)
{
    TimedConsumer consumer;
    unaPtr<TickLogMixer> mixer(unaCreate<TickLogMixer>());
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(consumer.device.get(), true), 0);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);

    // No stream: the timer ticks, nothing is delivered.
    ASSERT_TRUE(mixer->waitForTicks(10));
    EXPECT_EQ(mixer->delivered, 0);
    EXPECT_EQ(consumer.count, 0);
    EXPECT_TRUE(mixer->ticksDelivered(0, 0));

    // Two empty streams: a silent chunk at every tick. The tick running while the streams are
    // added may still have seen none; every later one starts after the adds.
    unaAbstractStream* a = mixer->addStream();
    unaAbstractStream* b = mixer->addStream();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int32_t withStreams = mixer->ticks + 1;
    ASSERT_TRUE(mixer->waitForTicks(withStreams + 10));
    EXPECT_TRUE(mixer->ticksDelivered(withStreams, 1));
    EXPECT_EQ(mixer->silentChunks, mixer->delivered);
    EXPECT_EQ(mixer->wrongSize, 0);
    EXPECT_EQ(consumer.count, mixer->delivered);
    EXPECT_EQ(mixer->inBytes(), 0);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(mixer->getOOB(i), int64_t(chunkBytes));
        EXPECT_EQ(mixer->getSVolume(i), 0);
    }

    // Streams gone again: nothing any more.
    ASSERT_TRUE(mixer->removeStream(a));
    ASSERT_TRUE(mixer->removeStream(b));
    const int32_t withoutStreams = mixer->ticks + 1;
    ASSERT_TRUE(mixer->waitForTicks(withoutStreams + 10));
    ASSERT_EQ(mixer->close(10012), MMSYSERR_NOERROR);
    EXPECT_TRUE(mixer->ticksDelivered(withoutStreams, 0));
}

} // namespace
