// The audio paths allocate nothing once they run: the synthesis of every waveform with every
// effect on, the mixer's tick while channels come and go, the output device's write and
// completion path on the silent device, and the WAV capture's queueing. Each is watched on the
// thread that runs it (see allocation_support.h); the steady state starts after the first chunk.

#include "allocation_support.h"

#include "audio/ToneSynth.h"
#include "audio/unaRiffStream.h"
#include "audio/unaWaveFormat.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/wave_out_device_support.h"
#include "core/unaList.h"
#include "core/unaMemoryStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace wave_out_test;

constexpr uint32_t chunkBytes = 1764;

/// The frequency dial as the window mirrors it, without a window: atomics only.
class MirroredDial : public FrequencyDialLink {
public:
    int32_t minPosition() const override { return 3; }
    int32_t maxPosition() const override { return 1600; }
    int32_t position() const override { return position_.load(); }
    void requestPosition(int32_t q) override
    {
        position_.store(q);
        requests.fetch_add(1);
    }
    std::atomic<int> requests{0};

private:
    std::atomic<int32_t> position_{800};
};

/// Every effect on: distortion, wobble, the random walk.
void switchEverythingOn(ToneSynth& synth, int32_t waveform)
{
    synth.setPulseType(waveform);
    synth.setAmplitudeFromDial(40, 60);
    synth.setFrequencyFromDial(800);
    synth.setDistort(true);
    synth.setVibrate(true);
    synth.setRandom(true);
}

/// Watches the calling thread for one scope.
class Watched {
public:
    Watched() { AllocationCounter::watchThisThread(); }
    ~Watched() { AllocationCounter::unwatchThisThread(); }
};

class FeedSineAllocation : public ::testing::TestWithParam<int32_t> {};

std::string waveformName(const ::testing::TestParamInfo<int32_t>& info)
{
    static const char* const names[] = {"Other", "Sine", "Triangle", "Square", "Noise"};
    return names[info.param >= 1 && info.param <= 4 ? info.param : 0];
}

} // namespace

TEST_P(FeedSineAllocation, EveryEffectOnAllocatesNothingAfterTheFirstChunkWhateverTheStreamHolds)
{
    // The channel's stream as the mixer hands it out.
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    unaAbstractStream* stream = mixer->addStream(nullptr);
    ASSERT_NE(stream, nullptr);
    MirroredDial dial;
    ToneSynth synth(chunkBytes, stream, &dial);
    switchEverythingOn(synth, GetParam());

    Watched watched;
    synth.feedSine(); // the first chunk
    std::vector<uint8_t> out(chunkBytes);
    AllocationCounter::arm();
    // The stream fills to its limit (feedSine drops beyond five chunks), drains, and fills by
    // twos, as it does when the mixer falls behind and catches up.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 8; ++i)
            synth.feedSine();
        while (stream->read(out.data(), int32_t(chunkBytes), true) > 0) {
        }
        for (int i = 0; i < 6; ++i) {
            synth.feedSine();
            synth.feedSine();
            stream->read(out.data(), int32_t(chunkBytes), true);
        }
    }
    AllocationCounter::disarm();
    EXPECT_EQ(AllocationCounter::allocations(), 0);
    EXPECT_GT(dial.requests.load(), 50) << "the walk kept stepping";
}

INSTANTIATE_TEST_SUITE_P(Waveforms, FeedSineAllocation,
                         ::testing::Values(ToneSynth::pulseSine, ToneSynth::pulseTriangle, ToneSynth::pulseSquare,
                                           ToneSynth::pulseNoise),
                         waveformName);

// The chain the main window builds: the output device on the silent device as the only consumer
// of the real-time mixer; the output's notifications feed the channels under the channel list's
// read lock, the mixer's ticks mix them and write to the output. Channels come and go meanwhile.
TEST(AudioPathAllocation, TheMixerTickTheOutputAndTheFeedingAllocateNothingWhileChannelsComeAndGo)
{
    ASSERT_TRUE(silentOnly);
    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(out->setSampling(44100, 16, 1));
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(out.get(), true), 0);
    unaPtr<unaList> channels(unaCreate<unaList>(uldt_ptr, false));

    std::atomic<int64_t> mixed{0};
    std::atomic<int64_t> played{0};
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        AllocationCounter::watchThisThread(); // the mixer's timer thread
        mixed.fetch_add(1);
    });
    out->setOnAfterChunkDone([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        AllocationCounter::watchThisThread(); // the output's notification thread
        played.fetch_add(1);
        if (!lockNonEmptyList(channels.get(), true, 50))
            return;
        for (int32_t i = 0; i < channels->count(); ++i)
            static_cast<ToneSynth*>(channels->get(i))->feedSine();
        unlockListRO(channels.get());
    });

    struct Channel {
        std::unique_ptr<MirroredDial> dial = std::make_unique<MirroredDial>();
        std::unique_ptr<ToneSynth> synth;
    };
    std::vector<Channel> live;
    int made = 0;
    auto addChannel = [&] {
        Channel c;
        c.synth = std::make_unique<ToneSynth>(chunkBytes, mixer->addStream(nullptr), c.dial.get());
        switchEverythingOn(*c.synth, 1 + made++ % 4);
        ASSERT_GE(channels->add(c.synth.get()), 0);
        live.push_back(std::move(c));
    };
    auto removeOldest = [&] {
        Channel c = std::move(live.front());
        live.erase(live.begin());
        ASSERT_TRUE(channels->removeItem(c.synth.get(), 0));
        ASSERT_TRUE(mixer->removeStream(c.synth->stream));
    };

    for (int i = 0; i < 4; ++i)
        addChannel();
    ASSERT_EQ(out->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_TRUE(waitUntil([&] { return played.load() >= 10; }, 5000));

    AllocationCounter::arm();
    const int64_t playedBefore = played.load();
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        removeOldest();
        addChannel();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    AllocationCounter::disarm();
    const int64_t count = AllocationCounter::allocations();
    const int64_t playedMeanwhile = played.load() - playedBefore;

    mixer->close(10012);
    out->close(10012);
    while (!live.empty())
        removeOldest();
    EXPECT_EQ(count, 0);
    EXPECT_GT(playedMeanwhile, 40) << "the chain kept playing";
    EXPECT_GT(mixed.load(), 40);
}

// The output device alone, written on the test's thread at the pace of playback from the first
// chunk after open: the write path and the completion path (which also wakes the device loop).
TEST(AudioPathAllocation, TheOutputsWriteAndCompletionPathsAllocateNothingFromTheFirstChunk)
{
    ASSERT_TRUE(silentOnly);
    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    ASSERT_TRUE(out->setSampling(44100, 16, 1));
    std::atomic<int64_t> played{0};
    out->setOnAfterChunkDone([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        AllocationCounter::watchThisThread();
        played.fetch_add(1);
    });
    ASSERT_EQ(out->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const Bytes bytes = chunk(1000);
    {
        Watched watched;
        AllocationCounter::arm();
        // More writes than the ring has slots, three buffers ahead of playback.
        for (int i = 0; i < 250; ++i) {
            EXPECT_TRUE(waitUntil([&] { return int64_t(i) - played.load() < 4; }, 2000));
            write(*out, bytes);
        }
        EXPECT_TRUE(waitUntil([&] { return played.load() >= 240; }, 5000));
        AllocationCounter::disarm();
    }
    EXPECT_EQ(AllocationCounter::allocations(), 0);
    EXPECT_EQ(out->close(10012), MMSYSERR_NOERROR);
}

// The WAV writer's write() runs on the mixer's timer thread and only queues the chunk; its own
// thread appends it to the file.
TEST(AudioPathAllocation, TheCapturesQueueingAllocatesNothingAfterTheFirstChunk)
{
    char path[] = "/tmp/velmora-capture-XXXXXX.wav";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    WAVEFORMATEX format{};
    fillPCMFormat(format, 44100, 16, 1);
    unaPtr<unaRiffStream> writer(unaCreate<unaRiffStream>(std::string(path), format, WAVE_FORMAT_PCM, nullptr));
    ASSERT_EQ(writer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const Bytes bytes = chunk(500);
    {
        Watched watched;
        ASSERT_EQ(writer->write(bytes.data(), chunkBytes), chunkBytes); // the first chunk
        AllocationCounter::arm();
        // At the pace of the mixer, and in bursts of up to ten (a disk that stalls briefly).
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            writer->write(bytes.data(), chunkBytes);
            if (i % 20 == 0)
                for (int k = 0; k < 8; ++k)
                    writer->write(bytes.data(), chunkBytes);
        }
        AllocationCounter::disarm();
    }
    EXPECT_EQ(AllocationCounter::allocations(), 0);
    EXPECT_EQ(writer->close(10012), MMSYSERR_NOERROR);
    unlink(path);
}
