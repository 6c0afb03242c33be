// The output device as the real-time mixer's consumer, on the silent device: the chain the main
// window builds. The output's chunk-done notifications feed the channel stream, the mixer's
// ticks carry each chunk to the output, and the notifications keep the pace of playback.

#include "audio/ChannelFeed.h"
#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/wave_out_device_support.h"
#include "core/unaAbstractStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace wave_out_test;

constexpr uint32_t chunkBytes = 1764;
constexpr uint32_t maxQueuedChunks = 5; // as a tone channel keeps its stream

/// The marker of a chunk made by chunk(marker), 0 for silence, -1 for anything else.
int markerOf(const Bytes& bytes)
{
    if (bytes.size() != chunkBytes)
        return -1;
    const int16_t first = int16_t(bytes[0] | bytes[1] << 8);
    return bytes == chunk(first) ? first : -1;
}

TEST(WaveOutMixer, OneChannelPlaysFiftyChunksPerSecondWithTheMixedBytes)
{
    Tap tap;
    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(silentOnly);
    ASSERT_TRUE(out->setSampling(44100, 16, 1));
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(out.get(), true), 0);
    unaAbstractStream* channel = mixer->addStream(nullptr);
    ASSERT_NE(channel, nullptr);

    // The channel: one chunk per played buffer, unless five are waiting already.
    std::atomic<int16_t> nextMarker{1};
    std::atomic<bool> feeding{true};
    tap.attach(*out);
    tap.onDone = [&] {
        if (!feeding.load() || channel->getAvailableSize() >= int32_t(maxQueuedChunks * chunkBytes))
            return;
        const Bytes bytes = chunk(nextMarker.load());
        if (channel->write(bytes.data(), int32_t(bytes.size())) > 0)
            ++nextMarker;
    };

    ASSERT_EQ(out->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_TRUE(tap.waitDone(1, 5000)) << "the mixer's silence starts playback";
    const Clock::time_point start = tap.done(0).at;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    feeding = false;
    mixer->close(10012);
    out->close(10012);

    const std::vector<Tap::Entry> done = tap.doneEntries();
    int perSecond[2] = {0, 0};
    for (const Tap::Entry& e : done) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - start).count();
        if (ms >= 0 && ms < 2000)
            ++perSecond[ms / 1000];
    }
    for (int s = 0; s < 2; ++s) {
        EXPECT_GE(perSecond[s], 47) << "second " << s;
        EXPECT_LE(perSecond[s], 53) << "second " << s;
    }

    // Every played buffer holds a whole mixed chunk: the channel's chunk, or silence while it had
    // none. The channel's chunks come in order and none is lost; a near-underrun may repeat one.
    int last = 0;
    int markers = 0;
    for (size_t i = 0; i < done.size(); ++i) {
        const int marker = markerOf(done[i].bytes);
        ASSERT_GE(marker, 0) << "buffer " << i << " is not a mixed chunk";
        if (marker == 0)
            continue;
        ASSERT_TRUE(marker == last || marker == last + 1) << "buffer " << i << ": " << last << " then " << marker;
        markers += marker != last;
        last = marker;
    }
    EXPECT_GE(markers, 90) << "the channel was fed and heard all along";
    // The output never had more buffers queued than it takes: no mixed chunk was dropped there.
    EXPECT_EQ(out->inOverloadTotal(), 0);
}

// A sound server hands buffers back at its own pace: JACK's 21.3 ms periods at 48 kHz drift past
// the mixer's 20 ms ticks, so now and then a chunk-done notification comes after the tick that
// should take the chunk it asks for. The tone must not get a gap there: a channel keeps a chunk in
// hand. Here the silent device plays at 42000 samples per second while the mixer ticks for 44100:
// every notification comes 1 ms later against the ticks than the one before.
TEST(WaveOutMixer, NotificationsDriftingAgainstTheTicksLeaveNoGapInAChannelsTone)
{
    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(silentOnly);
    ASSERT_TRUE(out->setSampling(42000, 16, 1));
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    ASSERT_EQ(mixer->addConsumer(out.get(), true), 0);
    unaAbstractStream* stream = mixer->addStream(nullptr);
    ASSERT_NE(stream, nullptr);
    ToneSynth channel(chunkBytes, stream, nullptr);
    channel.setStep(8.163); // about 1000 Hz
    channel.f_newVolume = 16000;
    channel.f_volume = 16000;

    // What the mixer delivered, chunk by chunk: true for a silent one.
    std::mutex mutex;
    std::vector<bool> silent;
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
        const auto* x = static_cast<const int16_t*>(data);
        bool quiet = true;
        for (uint32_t i = 0; i < size / 2 && quiet; ++i)
            quiet = x[i] == 0;
        std::lock_guard lock(mutex);
        silent.push_back(quiet);
    });
    std::atomic<bool> feeding{true};
    out->setOnAfterChunkDone([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        if (feeding.load())
            feedChannel(channel, nullptr);
    });

    ASSERT_EQ(out->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // three drifts past a tick
    feeding = false;
    mixer->close(10012);
    out->close(10012);
    EXPECT_EQ(out->inOverloadTotal(), 0) << "the output kept up";
    EXPECT_TRUE(mixer->removeStream(stream));

    std::lock_guard lock(mutex);
    const auto first = std::find(silent.begin(), silent.end(), false);
    ASSERT_NE(first, silent.end()) << "the channel was heard";
    const auto end = std::find(silent.rbegin(), silent.rend(), false).base();
    std::string heard; // T a chunk of the tone, _ a silent one
    for (auto it = first; it != end; ++it)
        heard += *it ? '_' : 'T';
    EXPECT_GE(heard.size(), 55u) << heard;
    EXPECT_EQ(heard.find('_'), std::string::npos) << "gaps in the tone: " << heard;
}

} // namespace
