// The stream mixer: saturating sums in list order, silence for missing data, per-stream
// statistics, the stream limit, real-time delivery to callback and consumer, and streams added
// and removed while it mixes.

#include "audio/unaWaveMixerDevice.h"
#include "audio/wave_device_support.h"
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "poll_support.h"
#include "platform/process_threads_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr uint32_t chunkBytes = 1764;
constexpr uint32_t chunkSamples = 882;

/// A mixer as the main window makes it: real-time, overNum 10, 44100/16/1. Not opened.
unaPtr<unaWaveMixerDevice> makeMixer(bool realTime = true)
{
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(realTime, false, 10u));
    mixer->setSampling(44100, 16, 1);
    return mixer;
}

std::vector<int16_t> constantChunk(int16_t value)
{
    return std::vector<int16_t>(chunkSamples, value);
}

/// Records every chunk the mixer delivers through its data callback.
struct Capture {
    std::mutex mutex;
    std::vector<std::vector<int16_t>> chunks;
    std::atomic<int> count{0};
    std::atomic<uint32_t> lastThread{0};

    void attach(unaWaveMixerDevice* mixer)
    {
        mixer->setOnDataAvailable([this](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto* p = static_cast<const int16_t*>(data);
            chunks.emplace_back(p, p + size / 2);
            lastThread = platform::currentThreadId();
            ++count;
        });
    }
    std::vector<int16_t> last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks.empty() ? std::vector<int16_t>{} : chunks.back();
    }
};

TEST(WaveMixer, NoStreamDeliversNothing)
{
    auto mixer = makeMixer();
    Capture capture;
    capture.attach(mixer.get());
    EXPECT_EQ(mixer->mix(), 0u);
    EXPECT_EQ(capture.count, 0);
}

TEST(WaveMixer, EmptyStreamsDeliverSilence)
{
    auto mixer = makeMixer();
    Capture capture;
    capture.attach(mixer.get());
    ASSERT_NE(mixer->addStream(), nullptr);
    ASSERT_NE(mixer->addStream(), nullptr);
    EXPECT_EQ(mixer->mix(), 0u);
    ASSERT_EQ(capture.count, 1);
    EXPECT_EQ(capture.last(), constantChunk(0));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(mixer->getOOB(i), int64_t(chunkBytes));
        EXPECT_EQ(mixer->getSVolume(i), 0);
    }
}

TEST(WaveMixer, EightBitSilenceIs128)
{
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(mixer->setSampling(8000, 8, 1));
    std::vector<uint8_t> got;
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
        got.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    });
    ASSERT_NE(mixer->addStream(), nullptr);
    mixer->mix();
    ASSERT_EQ(got.size(), mixer->chunkSize());
    EXPECT_EQ(got, std::vector<uint8_t>(mixer->chunkSize(), 128));
}

TEST(WaveMixer, SumsSaturateStreamByStreamInListOrder)
{
    struct Case {
        std::vector<int16_t> inputs;
        int16_t sum;
    };
    const Case cases[] = {
        {{1000}, 1000},
        {{30000, 10000}, 32767},
        {{-30000, -10000}, -32768},
        {{30000, 10000, -20000}, 12767}, // the intermediate sum clipped at 32767 first
        {{-20000, 30000, 10000}, 20000},
    };
    for (const auto& c : cases) {
        auto mixer = makeMixer();
        Capture capture;
        capture.attach(mixer.get());
        for (int16_t v : c.inputs) {
            unaAbstractStream* s = mixer->addStream();
            ASSERT_NE(s, nullptr);
            const auto chunk = constantChunk(v);
            ASSERT_EQ(s->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
        }
        EXPECT_EQ(mixer->mix(), chunkBytes * c.inputs.size());
        EXPECT_EQ(capture.last(), constantChunk(c.sum));
        EXPECT_EQ(mixer->inBytes(), int64_t(chunkBytes * c.inputs.size()));
    }
}

TEST(WaveMixer, ShortReadOfALaterStreamIsPaddedWithSilence)
{
    auto mixer = makeMixer();
    Capture capture;
    capture.attach(mixer.get());
    unaAbstractStream* a = mixer->addStream();
    unaAbstractStream* b = mixer->addStream();
    const auto full = constantChunk(1000);
    const auto other = constantChunk(3000);
    a->write(full.data(), chunkBytes);
    b->write(other.data(), chunkBytes);
    mixer->mix(); // leaves 3000s in the work buffer
    a->write(full.data(), chunkBytes);
    b->write(full.data(), chunkBytes / 2);
    EXPECT_EQ(mixer->mix(), chunkBytes + chunkBytes / 2);
    const auto sum = capture.last();
    ASSERT_EQ(sum.size(), chunkSamples);
    EXPECT_EQ(sum[0], 2000);
    EXPECT_EQ(sum[chunkSamples / 2 - 1], 2000);
    EXPECT_EQ(sum[chunkSamples / 2], 1000); // not 4000: no stale bytes of the earlier read
    EXPECT_EQ(sum[chunkSamples - 1], 1000);
    EXPECT_EQ(mixer->getOOB(1), int64_t(chunkBytes / 2));
}

TEST(WaveMixer, ShortfallDecaysOverFullChunks)
{
    auto mixer = makeMixer();
    unaAbstractStream* s = mixer->addStream();
    mixer->mix();
    EXPECT_EQ(mixer->getOOB(0), int64_t(chunkBytes));
    const auto chunk = constantChunk(1);
    std::vector<int64_t> checkpoints;
    // 291 steps of 4 down to 600, 250 steps of 2 down to 100, 100 steps of 1.
    for (int i = 1; i <= 641; ++i) {
        ASSERT_EQ(s->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
        mixer->mix();
        if (i == 291 || i == 541 || i == 640)
            checkpoints.push_back(mixer->getOOB(0));
    }
    EXPECT_EQ(checkpoints, (std::vector<int64_t>{600, 100, 1}));
    EXPECT_EQ(mixer->getOOB(0), 0);
    EXPECT_EQ(mixer->getOOB(-1), 0);
    EXPECT_EQ(mixer->getOOB(256), 0);
}

TEST(WaveMixer, StreamLevels)
{
    std::vector<int16_t> square(chunkSamples), sine(chunkSamples), quiet(chunkSamples);
    for (uint32_t i = 0; i < chunkSamples; ++i) {
        square[i] = (i % 2) ? 32767 : -32767;
        sine[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 44100.0)));
        quiet[i] = (i % 2) ? 20 : -20;
    }
    struct Case {
        const std::vector<int16_t>* chunk;
        int32_t level;
    };
    const Case cases[] = {{&square, 100}, {&sine, 95}, {&quiet, 0}};
    for (const auto& c : cases) {
        auto mixer = makeMixer();
        unaAbstractStream* s = mixer->addStream();
        s->write(c.chunk->data(), chunkBytes);
        mixer->mix();
        EXPECT_EQ(mixer->getSVolume(0), c.level);
    }
}

TEST(WaveMixer, NewStreamHoldsNineChunks)
{
    auto mixer = makeMixer();
    unaAbstractStream* s = mixer->addStream();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->maxSize(), int32_t(10 * chunkBytes));
    const auto chunk = constantChunk(5);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(s->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
    EXPECT_EQ(s->write(chunk.data(), chunkBytes), 0); // the 10th is refused whole
}

TEST(WaveMixer, StreamsAreOwnedByTheList)
{
    auto mixer = makeMixer();
    unaAbstractStream* made = mixer->addStream();
    auto* given = unaCreate<unaMemoryStream>(100);
    EXPECT_EQ(mixer->addStream(given), given);
    EXPECT_EQ(mixer->getStreamCount(), 2);
    EXPECT_EQ(mixer->getStream(1), given);
    EXPECT_TRUE(mixer->removeStream(given)); // freed by the list
    EXPECT_FALSE(mixer->removeStream(given));
    EXPECT_FALSE(mixer->removeStream(nullptr));
    EXPECT_EQ(mixer->getStreamCount(), 1);
    EXPECT_EQ(mixer->getStream(0), made);
    EXPECT_EQ(mixer->getStream(1), nullptr);
    // `made` is freed with the mixer.
}

TEST(WaveMixer, OpenClearsStatistics)
{
    // Not real-time and opened without its loop: nothing mixes after the open.
    auto mixer = makeMixer(false);
    mixer->addStream();
    mixer->mix();
    ASSERT_EQ(mixer->getOOB(0), int64_t(chunkBytes));
    ASSERT_EQ(mixer->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(mixer->getOOB(0), 0);
}

TEST(WaveMixer, RealTimeMixerDeliversEveryTickToCallbackAndConsumer)
{
    auto mixer = makeMixer();
    unaPtr<TestWaveDevice> out(unaCreate<TestWaveDevice>(false, 0u));
    ASSERT_TRUE(out->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(out.get(), true), 0);
    EXPECT_EQ(mixer->outStream(), nullptr);
    ASSERT_EQ(out->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    Capture capture;
    capture.attach(mixer.get());
    unaAbstractStream* s = mixer->addStream();
    const auto chunk = constantChunk(777);
    for (int i = 0; i < 3; ++i)
        s->write(chunk.data(), chunkBytes);

    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(mixer->realTimer()->interval(), 20u);
    const auto start = Clock::now();
    while (capture.count < 6 && msSince(start) < 10000)
        platform::sleepMs(10);
    ASSERT_GE(capture.count, 6);
    EXPECT_NE(capture.lastThread, platform::currentThreadId()); // the timer's thread
    {
        std::lock_guard<std::mutex> lock(capture.mutex);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(capture.chunks[i], chunk);
        EXPECT_EQ(capture.chunks[3], constantChunk(0)); // the stream ran dry: silence
    }
    ASSERT_EQ(mixer->close(10012), MMSYSERR_NOERROR);
    const int delivered = capture.count;
    EXPECT_EQ(out->getDataAvailable(true), uint32_t(delivered) * chunkBytes);
    platform::sleepMs(60);
    EXPECT_EQ(capture.count, delivered); // nothing after close
}

TEST(WaveMixer, NonRealTimeMixerMixesOnItsLoop)
{
    struct PacedMixer : unaWaveMixerDevice {
        PacedMixer() : unaWaveMixerDevice(false, false, 10u) {}
        void pace(uint32_t ms) { f_nonrealTimeDelay = ms; }
    };
    unaPtr<PacedMixer> mixer(unaCreate<PacedMixer>());
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    EXPECT_EQ(mixer->realTimer(), nullptr);
    mixer->pace(10);
    std::atomic<int> count{0};
    std::atomic<uint32_t> thread{0};
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        thread = platform::currentThreadId();
        ++count;
    });
    mixer->addStream();
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const auto start = Clock::now();
    while (count < 3 && msSince(start) < 10000)
        platform::sleepMs(5);
    EXPECT_GE(count, 3);
    EXPECT_EQ(thread, mixer->getThreadId());
}

// Streams come and go on other threads while the timer mixes; the sanitizer builds check that
// no stream is read after it was freed.
TEST(WaveMixer, StreamsAddedAndRemovedWhileMixing)
{
    auto mixer = makeMixer();
    std::atomic<int> delivered{0};
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) { ++delivered; });
    ASSERT_NE(mixer->addStream(), nullptr);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);

    std::atomic<bool> done{false};
    auto churn = [&] {
        const auto chunk = constantChunk(100);
        while (!done) {
            unaAbstractStream* s = mixer->addStream();
            if (s == nullptr)
                continue;
            s->write(chunk.data(), chunkBytes);
            platform::sleepMs(1);
            EXPECT_TRUE(mixer->removeStream(s));
        }
    };
    std::thread a(churn), b(churn);
    // Mixing directly on this thread as well would break the one-mix-at-a-time rule, so this
    // thread only waits for ticks.
    const auto start = Clock::now();
    while (delivered < 10 && msSince(start) < 10000)
        platform::sleepMs(10);
    done = true;
    a.join();
    b.join();
    EXPECT_GE(delivered, 10);
    EXPECT_EQ(mixer->getStreamCount(), 1);
}

// A mix that starts while the last stream is being removed must find the list empty once it
// holds it, and deliver nothing: its work buffer still holds the chunk before, and delivering
// it again plays those 20 ms twice. Each round writes a chunk with a value of its own and, once
// it is mixed, removes the stream while the next mix is on its way in; any value delivered
// twice is such a repeat. A round whose removal comes too early or too late shows nothing, so
// most rounds, not every one, catch the fault.
TEST(WaveMixer, AMixMeetingTheLastStreamsRemovalRepeatsNoChunk)
{
    struct ListedMixer : unaWaveMixerDevice {
        ListedMixer() : unaWaveMixerDevice(false, false, 10u) {}
        unaObjectList* streams() { return f_streams; }
    };
    unaPtr<ListedMixer> mixer(unaCreate<ListedMixer>());
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    constexpr int rounds = 200;
    std::vector<std::atomic<int>> deliveries(rounds + 1);
    std::atomic<int> listHeldFor{0}; // the round whose removal holds the list
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
        const int value = size >= 2 ? static_cast<const int16_t*>(data)[0] : 0;
        if (value <= 0 || value > rounds)
            return;
        // The round's chunk: this mix ends only once the remover holds the list.
        if (++deliveries[size_t(value)] == 1)
            waitUntil([&] { return listHeldFor >= value; }, 2000);
    });

    std::atomic<bool> done{false};
    std::atomic<uint32_t> mixesBegun{0};
    std::thread mixing([&] {
        while (!done) {
            ++mixesBegun;
            mixer->mix(); // the only thread that mixes
        }
    });
    for (int round = 1; round <= rounds; ++round) {
        unaAbstractStream* stream = mixer->addStream();
        ASSERT_NE(stream, nullptr);
        const auto chunk = constantChunk(int16_t(round));
        ASSERT_EQ(stream->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
        ASSERT_TRUE(waitUntil([&] { return deliveries[size_t(round)] > 0; }));
        ASSERT_TRUE(mixer->streams()->lock(false));
        const uint32_t begun = mixesBegun;
        listHeldFor = round;
        // The next mix has begun and met the held list: it now waits for it while the stream goes.
        while (mixesBegun == begun)
            std::this_thread::yield();
        EXPECT_TRUE(mixer->removeStream(stream));
        mixer->streams()->unlockWO();
    }
    done = true;
    mixing.join();

    int repeated = 0;
    for (int v = 1; v <= rounds; ++v)
        repeated += deliveries[size_t(v)] > 1 ? 1 : 0;
    EXPECT_EQ(repeated, 0) << "of " << rounds << " chunks";
}

/// A mixer whose ticks a test gives by hand, and an output whose queue a test sets.
struct TickedMixer : unaWaveMixerDevice {
    TickedMixer() : unaWaveMixerDevice(true, false, 10u) {}
    using unaWaveMixerDevice::onRealTimer;
};
struct QueuedOutput : TestWaveDevice {
    void setQueued(int32_t chunks) { f_inProgress = chunks; }
};

// Before each tick the mixer looks at the output it follows and at its streams: a low output
// gets a second chunk when every stream with data can give two, a full one waits a tick when a
// stream would be padded with silence, and anything else is the one chunk of a tick.
TEST(WaveMixerPace, ATickMixesOnceTwiceOrNotAtAllByOutputAndStreams)
{
    struct Case {
        const char* what;
        bool follow;
        int32_t queued;
        std::vector<int> chunksHeld; // per stream
        int mixes;
    };
    const Case cases[] = {
        {"steady output", true, 2, {3, 3}, 1},
        {"low output, streams with two chunks", true, 1, {2, 3}, 2},
        {"dry output", true, 0, {2, 2}, 2},
        {"low output, a stream with one chunk", true, 1, {2, 1}, 1},
        {"low output, an empty stream beside", true, 1, {2, 0}, 2},
        {"low output, nothing to mix", true, 1, {0, 0}, 1},
        {"low output, not followed", false, 0, {2, 2}, 1},
        {"full output, a stream empty", true, 3, {1, 0}, 0},
        {"full output, every stream with data", true, 3, {1, 1}, 1},
        {"overfull output, every stream empty", true, 6, {0, 0}, 0},
        {"full output, not followed", false, 6, {0, 0}, 1},
        {"output at its depth (5) + 2, every stream with data", true, 7, {1, 1}, 1},
        {"output past its depth + 2, every stream with data", true, 8, {1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unaPtr<TickedMixer> mixer(unaCreate<TickedMixer>());
        ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
        unaPtr<QueuedOutput> output(unaCreate<QueuedOutput>());
        output->setOverNumIn(5); // as the program's output: it drops a chunk written to 8 queued
        output->setQueued(c.queued);
        if (c.follow)
            mixer->followOutput(output.get());
        std::atomic<int> delivered{0};
        mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) { ++delivered; });
        const auto chunk = constantChunk(100);
        for (int held : c.chunksHeld) {
            unaAbstractStream* s = mixer->addStream();
            for (int i = 0; i < held; ++i)
                ASSERT_EQ(s->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
        }
        mixer->onRealTimer(nullptr);
        EXPECT_EQ(delivered, c.mixes);
        EXPECT_EQ(mixer->paceExtraMixes(), c.mixes == 2 ? 1 : 0);
        EXPECT_EQ(mixer->paceSkippedTicks(), c.mixes == 0 ? 1 : 0);
    }
}

// The channels are fed as the output plays, so an output that holds its cushion and plays
// nothing (its sound system stalled, or gave it up) leaves a stream empty for good. The mixer
// waits for it paceMaxSkipsInRow ticks and then writes to it all the same, so that one that
// refuses shows it; once the output plays again the waiting starts afresh.
TEST(WaveMixerPace, AnOutputThatHoldsItsCushionAndPlaysNothingIsStillWrittenTo)
{
    unaPtr<TickedMixer> mixer(unaCreate<TickedMixer>());
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    unaPtr<QueuedOutput> output(unaCreate<QueuedOutput>());
    output->setQueued(4);
    mixer->followOutput(output.get());
    std::string ticks; // per tick: how many chunks it delivered
    int delivered = 0;
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) { ++delivered; });
    const auto chunk = constantChunk(100);
    unaAbstractStream* fed = mixer->addStream();
    mixer->addStream(); // never fed: its channel waits for the output
    auto tick = [&](int count) {
        for (int i = 0; i < count; ++i) {
            delivered = 0;
            mixer->onRealTimer(nullptr);
            ticks += std::to_string(delivered);
        }
    };
    const int most = unaWaveMixerDevice::paceMaxSkipsInRow;
    const std::string waited(size_t(most), '0');
    tick(2 * most + 3);
    EXPECT_EQ(ticks, waited + "1" + waited + "10");
    // The output plays a chunk: the stream is fed, and a full output is waited for afresh.
    ticks.clear();
    ASSERT_EQ(fed->write(chunk.data(), chunkBytes), int32_t(chunkBytes));
    output->setQueued(2);
    tick(1);
    output->setQueued(3);
    tick(most + 1);
    EXPECT_EQ(ticks, "1" + waited + "1");
    EXPECT_EQ(mixer->paceSkippedTicks(), 3 * most + 1);
}

// The ticks run on one clock, the output plays on another, and the channels are fed one chunk
// per chunk played. Played against ticks 1 % faster or slower (far more than any real clock
// parts from another, so that a few thousand ticks show it), a mixer that follows the output
// never lets it run dry and never pads a channel with silence; one that does not, does both.
TEST(WaveMixerPace, AnOutputOnAnotherClockNeitherRunsDryNorStarvesTheChannels)
{
    struct Case {
        const char* what;
        bool follow;
        int64_t playEveryUs; // against a tick every 20000 us
    };
    const Case cases[] = {
        {"faster output, followed", true, 19800},
        {"slower output, followed", true, 20200},
        {"faster output, not followed", false, 19800},
        {"slower output, not followed", false, 20200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unaPtr<TickedMixer> mixer(unaCreate<TickedMixer>());
        ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
        unaPtr<QueuedOutput> output(unaCreate<QueuedOutput>());
        if (c.follow)
            mixer->followOutput(output.get());
        // Two channels, each writing 1s: a whole mixed chunk is all 2s.
        unaAbstractStream* channels[] = {mixer->addStream(), mixer->addStream()};
        const auto chunk = constantChunk(1);
        int refused = 0; // chunks a full stream did not take: lost from the channel
        auto feed = [&] {
            for (auto* s : channels)
                refused += s->write(chunk.data(), chunkBytes) == int32_t(chunkBytes) ? 0 : 1;
        };
        // As after the start: two chunks in the output, one in each stream.
        int32_t queued = 2;
        feed();
        int padded = 0;
        int dry = 0;
        mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            const auto* p = static_cast<const int16_t*>(data);
            if (std::any_of(p, p + size / 2, [](int16_t v) { return v != 2; }))
                ++padded;
            output->setQueued(++queued);
        });
        output->setQueued(queued);
        int64_t nextTick = 20000, nextPlayed = c.playEveryUs;
        for (int ticks = 0; ticks < 3000;) {
            if (nextPlayed < nextTick) {
                if (queued > 0) {
                    output->setQueued(--queued);
                    feed();
                } else {
                    ++dry; // the output plays silence for a chunk
                }
                nextPlayed += c.playEveryUs;
            } else {
                mixer->onRealTimer(nullptr);
                ++ticks;
                nextTick += 20000;
            }
        }
        RecordProperty(std::string(c.what) + " extra mixes", std::to_string(mixer->paceExtraMixes()));
        RecordProperty(std::string(c.what) + " skipped ticks", std::to_string(mixer->paceSkippedTicks()));
        if (c.follow) {
            EXPECT_EQ(dry, 0);
            EXPECT_EQ(padded, 0);
            EXPECT_EQ(refused, 0);
            EXPECT_GT(mixer->paceExtraMixes() + mixer->paceSkippedTicks(), 0);
        } else {
            EXPECT_GT(dry + padded, 0); // what following the output prevents
        }
    }
}

// A machine that stalls now and then holds up either the ticks (the output plays its queue dry
// meanwhile) or the output's consumer (which then asks for all it missed at once). A stall longer
// than the output's cushion is a hole the first time; after it the cushion grows, so the next
// stall as long passes without one, and nothing is dropped on the way.
TEST(WaveMixerPace, AfterTheOutputRanDryTheCushionRidesOutTheNextStall)
{
    struct Case {
        const char* what;
        bool ticksStall; // else the output's consumer stalls
    };
    const Case cases[] = {{"the ticks stall", true}, {"the output's consumer stalls", false}};
    constexpr int64_t tickUs = 20000, stallUs = 120000;
    const int64_t stallsAtUs[] = {10'000'000, 30'000'000, 50'000'000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unaPtr<TickedMixer> mixer(unaCreate<TickedMixer>());
        ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
        unaPtr<QueuedOutput> output(unaCreate<QueuedOutput>());
        output->setOverNumIn(5);
        mixer->followOutput(output.get());
        unaAbstractStream* channels[] = {mixer->addStream(), mixer->addStream()};
        const auto chunk = constantChunk(1);
        const int64_t chunkBytes64 = int64_t(chunkBytes);
        // As the channels are fed: one chunk per chunk played, two when the stream was empty, none
        // when it holds five.
        auto feed = [&] {
            for (auto* s : channels) {
                const int64_t held = s->getSize();
                for (int i = held == 0 ? 2 : 1; i > 0 && s->getSize() < 5 * chunkBytes64; --i)
                    s->write(chunk.data(), chunkBytes);
            }
        };
        int32_t queued = 2;
        feed();
        int dropped = 0, padded = 0;
        mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            const auto* p = static_cast<const int16_t*>(data);
            if (std::any_of(p, p + size / 2, [](int16_t v) { return v != 2; }))
                ++padded;
            if (queued > 7)
                ++dropped; // the program's output drops a chunk written to 8 queued
            else
                output->setQueued(++queued);
        });
        output->setQueued(queued);
        std::vector<int> dryPerStall(std::size(stallsAtUs), 0);
        // The stall going on at t, or with after > 0 also the one just over (whose hole this is).
        auto stallAt = [&](int64_t t, int64_t after = 0) {
            for (size_t i = 0; i < std::size(stallsAtUs); ++i)
                if (t >= stallsAtUs[i] && t < stallsAtUs[i] + stallUs + after)
                    return int(i);
            return -1;
        };
        int otherDry = 0;
        int64_t owed = 0; // chunks a stalled consumer asks for at once when it runs again
        for (int64_t t = 0; t < 60'000'000; t += tickUs / 2) {
            const int stall = stallAt(t);
            const bool tick = t % tickUs == 0, play = t % tickUs == tickUs / 2;
            if (play) {
                if (!c.ticksStall && stall >= 0) {
                    ++owed;
                } else {
                    for (int64_t n = owed + 1; n > 0; --n) {
                        if (queued == 0) {
                            const int near = stallAt(t, 4 * tickUs);
                            ++(near >= 0 ? dryPerStall[size_t(near)] : otherDry);
                            continue; // the output plays silence for a chunk
                        }
                        output->setQueued(--queued);
                        feed();
                    }
                    owed = 0;
                }
            }
            if (tick && !(c.ticksStall && stall >= 0))
                mixer->onRealTimer(nullptr);
        }
        EXPECT_GT(dryPerStall[0], 0) << "a stall longer than the first cushion";
        EXPECT_EQ(dryPerStall[1], 0);
        EXPECT_EQ(dryPerStall[2], 0);
        EXPECT_EQ(otherDry, 0);
        EXPECT_EQ(mixer->paceCushion(), unaWaveMixerDevice::paceDryCushion);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(padded, 0);
        // Following the output anew starts with the small cushion again.
        mixer->followOutput(output.get());
        EXPECT_EQ(mixer->paceCushion(), 0);
    }
}

TEST(WaveMixer, DestroyingAnOpenMixerFreesItsStreams)
{
    // Streams that count their own destruction, outside the mixer that owns them.
    struct CountedStream : unaMemoryStream {
        explicit CountedStream(std::atomic<int>& freed) : freed_(freed) {}
        ~CountedStream() override { ++freed_; }
        std::atomic<int>& freed_;
    };
    std::atomic<int> freed{0};
    Capture capture;
    const int threadsBefore = baselineThreadCount();
    auto* mixer = makeMixer().release();
    capture.attach(mixer);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(mixer->addStream(unaCreate<CountedStream>(freed)), nullptr);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const auto start = Clock::now();
    while (capture.count < 2 && msSince(start) < 10000)
        platform::sleepMs(5);
    ASSERT_GE(capture.count, 2) << "the mixer ticks";

    unaFree(mixer); // closes, stops the timer and the loop, frees the streams
    EXPECT_EQ(freed.load(), 3);
    // The timer's thread and the device loop have ended, so no tick can come any more.
    while (processThreadCount() > threadsBefore && msSince(start) < 20000)
        platform::sleepMs(5);
    EXPECT_LE(processThreadCount(), threadsBefore);
}

} // namespace
