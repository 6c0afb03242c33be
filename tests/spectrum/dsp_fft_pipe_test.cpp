// TunadspFFTPipe: what a write keeps, when the timer transforms, and tear-down under load.

#include "spectrum/TunadspFFTPipe.h"

#include "allocation_support.h"
#include "pipe_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

/// The FFT pipe with its tick counted and doOpen counted.
class CountingFFTPipe : public TunadspFFTPipe {
public:
    // The callback captures this and raises ticks on each FFTDone whose sender is this very pipe,
    // so the tests can wait for ticks instead of sleeping.
    CountingFFTPipe()
    {
        setOnFFTDone([this](TunadspFFTPipe* sender) {
            if (sender == this)
                ticks.raise();
        });
    }
    // Destroyed before the base class part, as the members of a derived class are, so no tick may
    // still be running by then.
    WaitableCount ticks;
    std::atomic<int> opens{0};

protected:
    // Counts the call before passing it on, so opens includes an open that fails. The base call
    // has to stay, or the pipe would be activated without its own opening work.
    bool doOpen() override
    {
        ++opens;
        return TunadspFFTPipe::doOpen();
    }
};

/// Copy of the kept block, taken under the pipe's lock.
std::vector<uint8_t> keptBlock(TunadspFFTPipe& pipe)
{
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. Each enter(true,
    // ...) is paired with leaveRO().
    EXPECT_TRUE(pipe.enter(true, 5000));
    std::vector<uint8_t> copy(pipe.dataProxy(), pipe.dataProxy() + TunadspFFTPipe::dataProxySize);
    pipe.leaveRO();
    return copy;
}

/// Waits until a tick has run entirely after this call.
void waitForFreshTick(CountingFFTPipe& pipe)
{
    // One more tick is not enough, since it may have begun before this call. With the count at 5,
    // tick 6 may already be under way, but tick 7 starts after tick 6 has ended and so sees all
    // that was set before. A failed ASSERT leaves this helper only; the calling test goes on.
    const int64_t now = pipe.ticks.value();
    ASSERT_TRUE(pipe.ticks.waitFor(now + 2, 20000));
}

} // namespace

TEST(FFTPipe, StartsInactiveWithWindowTwoAndHundredMsInterval)
{
    unaPtr<TunadspFFTPipe> pipe(unaCreate<TunadspFFTPipe>());
    EXPECT_FALSE(pipe->active());
    EXPECT_EQ(pipe->fft()->windowSize(), 2u);
    EXPECT_EQ(pipe->updateInterval(), 100u);
    EXPECT_EQ(pipe->channel(), 0u);
    EXPECT_FALSE(pipe->isFormatProvider());
    EXPECT_TRUE(pipe->autoActivate());
    EXPECT_EQ(pipe->consumerCount(), 0);
    EXPECT_EQ(pipe->providerCount(), 0);
}

TEST(FFTPipe, KeepsOnlyTheFirst65536BytesOfABlockAndShorterBlocksLeaveTheRest)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->setActive(true);
    ASSERT_TRUE(pipe->active());

    // 4464 bytes more than the pipe keeps. write() still reports all 70000, since its result tells
    // what was accepted and not what was kept.
    const auto big = patternBlock(70000, 1);
    EXPECT_EQ(pipe->write(big.data(), uint32_t(big.size())), 70000u);
    EXPECT_EQ(keptBlock(*pipe), std::vector<uint8_t>(big.begin(), big.begin() + 65536));

    const auto chunk = patternBlock(1764, 99);
    EXPECT_EQ(pipe->write(chunk.data(), uint32_t(chunk.size())), 1764u);
    // The short block replaces bytes 0 to 1763; bytes 1764 to 65535 are still those of the big
    // one.
    auto expected = std::vector<uint8_t>(big.begin(), big.begin() + 65536);
    std::memcpy(expected.data(), chunk.data(), chunk.size());
    EXPECT_EQ(keptBlock(*pipe), expected);

    // Both counters take the full length of each block, 71764 bytes together, and not the part
    // that was kept.
    EXPECT_EQ(pipe->inBytes(0), 70000 + 1764);
    EXPECT_EQ(pipe->outBytes(0), 70000 + 1764);
}

TEST(FFTPipe, WritesWhileInactiveAreCountedButNotKept)
{
    // Never activated, so the kept block must stay as zero-filled as it was created, while the
    // counters and the callback still see all three writes.
    unaPtr<TunadspFFTPipe> pipe(unaCreate<TunadspFFTPipe>());
    std::atomic<int> avail{0};
    pipe->setOnDataAvailable([&](unaInOutPipe*, const void*, uint32_t) { ++avail; });
    const auto chunk = patternBlock(1764, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pipe->write(chunk.data(), uint32_t(chunk.size())), 1764u);
    EXPECT_EQ(keptBlock(*pipe), std::vector<uint8_t>(TunadspFFTPipe::dataProxySize, 0));
    EXPECT_EQ(pipe->inBytes(0), 3 * 1764);
    // The block is still passed on.
    EXPECT_EQ(pipe->outBytes(0), 3 * 1764);
    EXPECT_EQ(avail.load(), 3);
}

TEST(FFTPipe, TheWritePathAllocatesNothing)
{
    unaPtr<TunadspFFTPipe> pipe(unaCreate<TunadspFFTPipe>());
    unaPtr<TunadspFFTPipe> consumer(unaCreate<TunadspFFTPipe>());
    int64_t seen = 0;
    // Set before the counting starts, as storing a callback may allocate. The callback itself only
    // adds to a captured integer. The chunk is built beforehand for the same reason.
    pipe->setOnDataAvailable([&](unaInOutPipe*, const void*, uint32_t len) { seen += len; });
    pipe->addConsumer(consumer.get());
    pipe->setActive(true);
    // The consumer was activated through its provider, so the writes below also cover the path
    // into a second pipe.
    ASSERT_TRUE(consumer->active());
    const auto chunk = patternBlock(1764);
    AllocationCounter::watchThisThread();
    AllocationCounter::arm();
    // One allocation on purpose: if the counter did not work, the check for 0 at the end would
    // pass without proving anything. arm() has to start again from zero, because that check
    // follows this count of 1.
    std::vector<uint8_t> probe(64); // the counter counts
    AllocationCounter::disarm();
    ASSERT_EQ(AllocationCounter::allocations(), 1);
    AllocationCounter::arm();
    for (int i = 0; i < 100; ++i)
        pipe->write(chunk.data(), uint32_t(chunk.size()));
    AllocationCounter::disarm();
    AllocationCounter::unwatchThisThread();
    EXPECT_EQ(AllocationCounter::allocations(), 0);
    // 176400 bytes in the callback and in the consumer show that the uncounted writes really ran
    // the whole path.
    EXPECT_EQ(seen, 100 * 1764);
    EXPECT_EQ(consumer->inBytes(0), 100 * 1764);
}

TEST(FFTPipe, EmptyWriteReturnsZeroAndCallsNothing)
{
    unaPtr<TunadspFFTPipe> pipe(unaCreate<TunadspFFTPipe>());
    std::atomic<int> calls{0};
    pipe->setOnDataAvailable([&](unaInOutPipe*, const void*, uint32_t) { ++calls; });
    pipe->setOnDataDSP([&](unaInOutPipe*, const void*, uint32_t) { ++calls; });
    pipe->setActive(true);
    const uint8_t byte = 5;
    // Two kinds of empty write: a valid pointer with length 0, and a null pointer with a length.
    // Neither may reach a callback, a counter or the kept block.
    EXPECT_EQ(pipe->write(&byte, 0), 0u);
    EXPECT_EQ(pipe->write(nullptr, 100), 0u);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(pipe->inBytes(0), 0);
    EXPECT_EQ(pipe->outBytes(0), 0);
    EXPECT_EQ(keptBlock(*pipe), std::vector<uint8_t>(TunadspFFTPipe::dataProxySize, 0));
}

TEST(FFTPipe, ActivatingTwiceStartsTheTimerOnceAndDeactivationStopsIt)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->setActive(true);
    // Activating an active pipe must change nothing; a second doOpen would show in opens.
    pipe->setActive(true);
    EXPECT_TRUE(pipe->active());
    EXPECT_EQ(pipe->opens.load(), 1);
    ASSERT_TRUE(pipe->ticks.waitFor(1));

    pipe->setActive(false);
    EXPECT_FALSE(pipe->active());
    // Read after setActive(false) has returned, so a tick that ends later counts as a fault. The
    // 400 ms below span four periods of the default 100 ms interval, time enough for a timer still
    // running to show itself.
    const int64_t after = pipe->ticks.value();
    EXPECT_FALSE(pipe->ticks.waitFor(after + 1, 400)); // no tick once stopped

    // close() deactivates as well; activating again opens again.
    pipe->setActive(true);
    EXPECT_EQ(pipe->opens.load(), 2);
    EXPECT_TRUE(pipe->close(0));
    EXPECT_FALSE(pipe->active());
}

TEST(FFTPipe, FFTDoneFiresOnEveryTickAlsoWhenTheLockIsNotGranted)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->fft()->setSteps(9);
    pipe->fft()->setFormat(44100, 16, 1);
    pipe->setUpdateInterval(20);
    pipe->setActive(true);
    // 8192 is a quarter of full scale (32768), and bin 0 is the sum of the window: 512 * 0.25 =
    // 128. The 1024 bytes written fill the 512-sample window exactly.
    const std::vector<int16_t> constant(512, 8192);
    pipe->write(constant.data(), 1024);
    waitForFreshTick(*pipe);
    // Reads the real part of bin 0 under the FFT's own lock, which is separate from the pipe's. It
    // can therefore be called while the holder below keeps the pipe locked.
    const auto bin0 = [&] {
        EXPECT_TRUE(pipe->fft()->acquire(true, 5000));
        const float re = pipe->fft()->dataC()[0].re;
        pipe->fft()->releaseRO();
        return re;
    };
    ASSERT_NEAR(bin0(), 128.0f, 1e-3);
    {
        // The inner block bounds the time the pipe is locked: the holder goes at its end, and the
        // ticks after that can transform again.
        PipeLockHolder holder(*pipe, false);
        ASSERT_TRUE(holder.holds());
        // With the pipe's lock taken no transform can be running; clearing the result shows
        // whether another one runs.
        ASSERT_TRUE(pipe->fft()->acquire(false, 5000));
        pipe->fft()->setFormat(44100, 16, 1);
        pipe->fft()->releaseWO();
        // Counted from after the clearing, so the three ticks waited for are ticks that could have
        // refilled the result.
        const int64_t now = pipe->ticks.value();
        ASSERT_TRUE(pipe->ticks.waitFor(now + 3, 20000));
        EXPECT_EQ(bin0(), 0.0f); // ticks fired, no transform ran
    }
    // Nothing is written again: the kept block outlived the lock, and the next transform brings
    // 128 back from it.
    waitForFreshTick(*pipe);
    EXPECT_NEAR(bin0(), 128.0f, 1e-3);
}

TEST(FFTPipe, TransformOfAWrittenSineShowsItsBin)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->fft()->setSteps(9); // N = 512
    pipe->fft()->setFormat(44100, 16, 1);
    pipe->setUpdateInterval(20);
    pipe->setActive(true);

    // Exactly 10 periods fit the 512-sample window, so the sine falls into one bin and does not
    // spread to its neighbours. At 44100 Hz this is about 861 Hz.
    constexpr int bin = 10;
    // 882 samples are 20 ms at 44100 Hz and more than the window needs; the transform uses 512 of
    // them.
    std::vector<int16_t> samples(882);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(std::lround(16384.0 * std::sin(2.0 * M_PI * bin * double(i) / 512.0)));
    ASSERT_EQ(pipe->write(samples.data(), uint32_t(samples.size() * 2)), 1764u);
    waitForFreshTick(*pipe);

    ASSERT_TRUE(pipe->fft()->acquire(true, 5000));
    ASSERT_TRUE(pipe->fft()->fftReady());
    const tComplexFloat* x = pipe->fft()->dataC();
    int peak = 0;
    double peakMag = 0;
    // Bin 0 holds the constant part, and for real input the bins above 256 mirror those below, so
    // 1 to 255 are enough to find the peak.
    for (int k = 1; k < 256; ++k) {
        const double mag = std::hypot(x[k].re, x[k].im);
        if (mag > peakMag) {
            peakMag = mag;
            peak = k;
        }
    }
    pipe->fft()->releaseRO();
    EXPECT_EQ(peak, bin);
    // A sine of amplitude A gives A * N / 2 in its bin. 16384 of 32768 is 0.5, so 0.5 * 512 / 2 =
    // 128.
    EXPECT_NEAR(peakMag, 0.5 * 512 / 2, 1.0); // amplitude 0.5 of full scale
}

TEST(FFTPipe, TheChannelSelectsTheInterleavedSamples)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->fft()->setSteps(8);
    pipe->fft()->setFormat(44100, 16, 2);
    pipe->setChannel(1);
    pipe->setUpdateInterval(20);
    pipe->setActive(true);

    // Left: silence; right: a constant, which shows in bin 0 only.
    std::vector<int16_t> frames(2 * 256);
    // In a stereo frame the right sample follows the left one, at index 2 * i + 1. The left ones
    // stay at the zero the vector was filled with.
    for (size_t i = 0; i < 256; ++i)
        frames[2 * i + 1] = 8192;
    pipe->write(frames.data(), uint32_t(frames.size() * 2));
    waitForFreshTick(*pipe);
    ASSERT_TRUE(pipe->fft()->acquire(true, 5000));
    // 256 samples of 0.25 sum to 64. Taking the left channel would give 0, and reading the samples
    // without skipping every other one would give 32.
    EXPECT_NEAR(pipe->fft()->dataC()[0].re, 0.25f * 256, 1e-3);
    EXPECT_NEAR(pipe->fft()->dataC()[1].re, 0.0f, 1e-3);
    pipe->fft()->releaseRO();
}

// A window that would read past the 65536 kept bytes is not transformed; the tick still fires.
TEST(FFTPipe, AWindowLargerThanTheKeptBlockIsSkipped)
{
    struct Case {
        uint32_t steps;
        int32_t bits;
        int32_t channels;
        uint32_t channel;
        bool transforms;
    };
    // A window of N samples ends at byte ((N - 1) * channels + channel + 1) * bits / 8, which may
    // be 65536 at most. For 15 steps, 16 bits, one channel and channel 1 that is (32767 + 2) * 2 =
    // 65538, so two bytes too many are enough to skip the transform.
    const Case cases[] = {
        {15, 16, 1, 0, true},  // 32768 samples of 2 bytes: exactly the block
        {16, 16, 1, 0, false}, // 131072 bytes
        {15, 16, 1, 1, false}, // one sample further
        {14, 16, 2, 1, true},  // 2 * 16383 + 2 samples
        {14, 32, 1, 0, true},  {15, 32, 1, 0, false}, {16, 8, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "steps " << c.steps << " bits " << c.bits << " channels " << c.channels
                                        << " channel " << c.channel);
        // A new pipe for each case, so that a result from an earlier case cannot make fftReady()
        // true.
        unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
        pipe->fft()->setSteps(c.steps);
        pipe->fft()->setFormat(44100, c.bits, c.channels);
        pipe->setChannel(c.channel);
        pipe->setUpdateInterval(20);
        pipe->setActive(true);
        // Nothing is written: the zero-filled kept block will do, as only whether a transform ran
        // matters here. The wait itself shows that ticks fire for skipped windows too.
        waitForFreshTick(*pipe);
        EXPECT_EQ(pipe->fft()->fftReady(), c.transforms);
    }
}

namespace {
/// Sets the channel between the tick's window check and its transform, as the UI may.
class ChannelSwitchingFFTPipe : public CountingFFTPipe {
public:
    // The channel to switch to, or -1 for none. The test sets it while the tick takes it on
    // another thread, hence the atomic.
    std::atomic<int32_t> switchTo{-1};

protected:
    void afterWindowCheck() override
    {
        // Takes the request and clears it in one step, so each request switches once. The test
        // reads the -1 as proof that the switch has happened.
        const int32_t to = switchTo.exchange(-1);
        if (to >= 0)
            setChannel(uint32_t(to));
    }
};
} // namespace

// The tick reads the channel once: the window is checked and transformed for the same channel
// even when the UI changes it in between. With a 32768-sample window channel 0 fits the kept
// block and channel 1 does not; a transform with channel 1 would show sample 1 (2000) as its
// first converted value and read past the kept block for its last.
TEST(FFTPipe, AChannelChangedAfterTheWindowCheckWaitsForTheNextTick)
{
    unaPtr<ChannelSwitchingFFTPipe> pipe(unaCreate<ChannelSwitchingFFTPipe>());
    pipe->fft()->setSteps(15);
    pipe->fft()->setFormat(44100, 16, 1);
    // 32768 samples, the whole kept block. The first two differ, so the first converted value
    // tells which channel was used.
    std::vector<int16_t> block(TunadspFFTPipe::dataProxySize / 2, 0);
    block[0] = 1000;
    block[1] = 2000;
    pipe->setUpdateInterval(20);
    pipe->setActive(true);
    pipe->write(block.data(), uint32_t(block.size() * 2));
    waitForFreshTick(*pipe); // the block is transformed with channel 0

    pipe->switchTo = 1;
    // The tick after the switch finds that channel 1 needs 65538 bytes and skips its transform, so
    // the result of the switching tick stays in place to be checked.
    waitForFreshTick(*pipe); // it switched during a tick
    ASSERT_EQ(pipe->switchTo.load(), -1);
    EXPECT_EQ(pipe->channel(), 1u);
    // Stops the timer before the result is read, so no further tick can change it.
    pipe->setActive(false);
    ASSERT_TRUE(pipe->fft()->acquire(true, 5000));
    // An exact comparison is right here: dividing by 32768, a power of two, loses nothing in a
    // float.
    EXPECT_EQ(pipe->fft()->data()[0], 1000.0f / 32768.0f) << "the transform used the channel it checked";
    pipe->fft()->releaseRO();
}

namespace {
// Makes getFormatExchangeData callable from the test; nothing else about the pipe changes.
class FormatFFTPipe : public TunadspFFTPipe {
public:
    using TunadspFFTPipe::getFormatExchangeData;
};
} // namespace

TEST(FFTPipe, AProviderFormatRecordSetsTheFFTFormatAndIsHandedOutAgain)
{
    unaPtr<RecordingPipe> source(unaCreate<RecordingPipe>());
    unaPtr<FormatFFTPipe> pipe(unaCreate<FormatFFTPipe>());
    void* none = nullptr;
    // Before any format record has come the call returns 0 and leaves the pointer as it was, so
    // there is nothing to free.
    EXPECT_EQ(pipe->getFormatExchangeData(none), 0u);
    EXPECT_EQ(none, nullptr);
    source->setFormatProvider(true);
    // The second to fourth words are the rate, bits and channels, as the checks on the FFT show.
    // The first is not checked on its own, only as part of the record handed out again.
    const uint32_t record[4] = {0xABCD, 22050, 8, 2};
    source->setFormatRecord(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(record),
                                                 reinterpret_cast<const uint8_t*>(record) + sizeof(record)));
    int before = 0, after = 0;
    // The bool reference is left as it came, so the handler does not interfere and the change goes
    // ahead.
    pipe->setOnBeforeFormatChange([&](unaInOutPipe*, unaInOutPipe* provider, const void*, uint32_t len, bool&) {
        EXPECT_EQ(provider, source.get());
        EXPECT_EQ(len, sizeof(record));
        ++before;
    });
    pipe->setOnAfterFormatChange([&](unaInOutPipe*, unaInOutPipe*, const void*, uint32_t) { ++after; });

    // Adding the consumer hands over the record within the call: the FFT's format and both
    // counters are checked right after it, without a wait.
    ASSERT_TRUE(source->addConsumer(pipe.get()));
    EXPECT_EQ(pipe->fft()->sampleRate(), 22050);
    EXPECT_EQ(pipe->fft()->bits(), 8);
    EXPECT_EQ(pipe->fft()->channels(), 2);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(source->formatCRC(), crc32(record, sizeof(record)));

    void* copy = nullptr;
    // The record comes back as a malloc'ed copy that belongs to the caller, hence the std::free
    // below.
    ASSERT_EQ(pipe->getFormatExchangeData(copy), sizeof(record));
    EXPECT_EQ(std::memcmp(copy, record, sizeof(record)), 0);
    std::free(copy);

    // Not a format provider: its consumers are not sent the record.
    unaPtr<RecordingPipe> probe(unaCreate<RecordingPipe>());
    probe->setFormatProvider(true);
    ASSERT_TRUE(pipe->addConsumer(probe.get()));
    EXPECT_EQ(probe->formatsApplied.load(), 0);
}

TEST(FFTPipe, AFormatRecordTooShortForThePCMFormatIsRefused)
{
    unaPtr<RecordingPipe> source(unaCreate<RecordingPipe>());
    unaPtr<TunadspFFTPipe> pipe(unaCreate<TunadspFFTPipe>());
    pipe->fft()->setFormat(44100, 16, 1);
    source->setFormatProvider(true);
    // 12 bytes, where the record in the test above has 16.
    const uint32_t record[3] = {1, 8000, 8}; // channels missing
    source->setFormatRecord(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(record),
                                                 reinterpret_cast<const uint8_t*>(record) + sizeof(record)));
    int after = 0;
    pipe->setOnAfterFormatChange([&](unaInOutPipe*, unaInOutPipe*, const void*, uint32_t) { ++after; });
    // Only the format is refused: the consumer is still added, the after-change callback stays
    // silent and the FFT keeps the 44100 Hz set above.
    ASSERT_TRUE(source->addConsumer(pipe.get()));
    EXPECT_EQ(after, 0);
    EXPECT_EQ(pipe->fft()->sampleRate(), 44100);
}

namespace {

/// Tears down while a writer keeps writing; the writer is stopped only after the pipe's whole
/// tear-down has run, right before the memory goes.
class WrittenWhileDestroyed : public CountingFFTPipe {
public:
    // Call it once, and before the pipe is freed: BeforeDestruction waits for writes and joins the
    // thread, and join() throws on a thread that was never started.
    void startWriter()
    {
        writer_ = std::thread([this] {
            const auto chunk = patternBlock(1764);
            while (!stop_.load()) {
                write(chunk.data(), uint32_t(chunk.size()));
                writes.raise();
                std::this_thread::yield();
            }
        });
    }
    // The order is the point: the base tear-down runs first, with the writer still busy. The
    // writer is joined here because it uses this object, whose members go as soon as the
    // destructor runs.
    void BeforeDestruction() override
    {
        CountingFFTPipe::BeforeDestruction();
        // Read after the base tear-down, so the ten writes waited for all ended on a pipe that was
        // already torn down.
        const int64_t now = writes.value();
        EXPECT_TRUE(writes.waitFor(now + 10)); // writes went on through the tear-down
        stop_ = true;
        writer_.join();
    }
    WaitableCount writes;

private:
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

} // namespace

TEST(FFTPipe, DestroyedWhileActiveAndWhileWritesArrive)
{
    for (int round = 0; round < 3; ++round) {
        auto* pipe = unaCreate<WrittenWhileDestroyed>();
        pipe->fft()->setSteps(9);
        pipe->fft()->setFormat(44100, 16, 1);
        pipe->setUpdateInterval(10);
        // Declared in the loop but freed after the pipe, so the consumer can be asked below what
        // the tear-down did to it.
        unaPtr<RecordingPipe> consumer(unaCreate<RecordingPipe>());
        pipe->addConsumer(consumer.get());
        pipe->setActive(true);
        ASSERT_TRUE(consumer->isActive()); // followed its provider
        pipe->startWriter();
        // With three ticks and twenty writes done, both the timer and the writer are known to be
        // running when the tear-down starts.
        ASSERT_TRUE(pipe->ticks.waitFor(3));
        ASSERT_TRUE(pipe->writes.waitFor(20));
        unaFree(pipe);
        // The pipe's tear-down has to unlink and deactivate its consumer; otherwise the consumer
        // would keep a provider whose memory is gone.
        EXPECT_EQ(consumer->providerCount(), 0);
        EXPECT_FALSE(consumer->isActive());
    }
}

TEST(FFTPipe, SwitchingOnAndOffWhileWritesAndTicksRun)
{
    unaPtr<CountingFFTPipe> pipe(unaCreate<CountingFFTPipe>());
    pipe->fft()->setSteps(9);
    pipe->fft()->setFormat(44100, 16, 1);
    pipe->setUpdateInterval(10);
    std::atomic<bool> stop{false};
    WaitableCount writes;
    std::thread writer([&] {
        const auto chunk = patternBlock(1764);
        while (!stop.load()) {
            // The full length is expected whether the pipe is on or off at that moment, since an
            // inactive pipe also accepts the block and passes it on.
            EXPECT_EQ(pipe->write(chunk.data(), uint32_t(chunk.size())), 1764u);
            writes.raise();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 10; ++i) {
        pipe->setActive(true);
        EXPECT_TRUE(pipe->active());
        // Read after the activation, so the tick waited for belongs to this round. With the two
        // writes it ensures that each switching off meets a timer and a writer at work.
        const int64_t ticks = pipe->ticks.value();
        EXPECT_TRUE(pipe->ticks.waitFor(ticks + 1));
        const int64_t written = writes.value();
        EXPECT_TRUE(writes.waitFor(written + 2));
        pipe->setActive(false);
        EXPECT_FALSE(pipe->active());
    }
    stop = true;
    // The writer holds references to pipe, stop and writes, so it has to end before they go out of
    // scope.
    writer.join();
    // One open for each of the ten rounds; the writes in between open nothing.
    EXPECT_EQ(pipe->opens.load(), 10);
}
