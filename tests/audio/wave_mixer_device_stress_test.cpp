// The real-time mixer under churn: while its timer mixes, one thread keeps adding streams,
// writing chunks of varied sizes into them and removing them, some drained first and some
// with data still inside. Afterwards every byte a stream accepted is accounted for: read by the
// mixer (its inBytes), drained by the test, or still in the stream when the list freed it.
// Every written sample carries a small positive value, so the sum of all mixed output samples
// must equal the sum of the samples the mixer read (no sum comes near saturation). The
// sanitizer builds run the same churn for use-after-free and data races.

#include "audio/unaWaveMixerDevice.h"
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t chunkBytes = 1764;
constexpr uint32_t chunkSamples = chunkBytes / 2;
constexpr int32_t streamLimitBytes = 10 * chunkBytes; // what addStream(null) gives the mixer's streams
constexpr uint64_t churnMicros = 3'000'000;
constexpr size_t maxLiveStreams = 24;

/// Bytes and sample sums of one way out of the streams.
struct Tally {
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> sampleSum{0};
    std::atomic<int64_t> events{0};

    void add(const int16_t* samples, int32_t bytesRead)
    {
        int64_t sum = 0;
        for (int32_t i = 0; i < bytesRead / 2; ++i)
            sum += samples[i];
        bytes += bytesRead;
        sampleSum += sum;
        ++events;
    }
};

/// A stream that books what it still holds when the mixer's list frees it.
class BookedStream : public unaMemoryStream {
public:
    explicit BookedStream(Tally& leftAtRemoval) : unaMemoryStream(100), leftAtRemoval_(leftAtRemoval)
    {
        setMaxSize(streamLimitBytes);
    }

    void BeforeDestruction() override
    {
        int16_t rest[streamLimitBytes / 2];
        const int32_t got = read(rest, streamLimitBytes, false);
        if (got > 0)
            leftAtRemoval_.add(rest, got);
        unaMemoryStream::BeforeDestruction();
    }

private:
    Tally& leftAtRemoval_;
};

/// Reads a stream empty into the tally.
void drain(unaAbstractStream* stream, Tally& drained)
{
    int16_t rest[streamLimitBytes / 2];
    int32_t got;
    while ((got = stream->read(rest, streamLimitBytes, true)) > 0)
        drained.add(rest, got);
}

TEST(MixerStress, EveryAcceptedByteIsMixedDrainedOrLeftInARemovedStream)
{
    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    ASSERT_TRUE(mixer->setSampling(44100, 16, 1));
    Tally mixed; // what the mixer delivered (sums of its output chunks)
    std::atomic<int64_t> wrongSize{0};
    mixer->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
        if (size != chunkBytes)
            ++wrongSize;
        mixed.add(static_cast<const int16_t*>(data), int32_t(size));
    });
    ASSERT_EQ(mixer->open(false, 10002, 0, true), MMSYSERR_NOERROR);

    Tally written, drained, leftAtRemoval;
    std::atomic<int64_t> refusedWrites{0}, partialWrites{0}, failedAdds{0}, failedRemoves{0};
    std::thread churn([&] {
        struct Live {
            unaAbstractStream* stream;
            bool booked; // a BookedStream, removed with its data; otherwise drained before removal
        };
        std::vector<Live> live;
        std::mt19937 rng(20240611);
        std::vector<int16_t> block(2 * chunkSamples);
        uint32_t sequence = 0;
        const uint64_t start = platform::monotonicMicros();
        for (uint32_t op = 0; platform::monotonicMicros() - start < churnMicros; ++op) {
            const uint32_t choice = rng() % 100;
            if (live.empty() || (choice < 10 && live.size() < maxLiveStreams)) {
                const bool booked = rng() % 2 == 0;
                unaAbstractStream* given = booked ? unaCreate<BookedStream>(leftAtRemoval) : nullptr;
                unaAbstractStream* stream = mixer->addStream(given);
                if (stream != nullptr) {
                    live.push_back({stream, booked});
                } else {
                    ++failedAdds;
                    unaFree(given); // still ours when it was refused
                }
            } else if (choice < 18) {
                const size_t index = rng() % live.size();
                const Live victim = live[index];
                if (!victim.booked)
                    drain(victim.stream, drained);
                // Only this thread writes, so a drained stream stays empty until it is gone.
                if (mixer->removeStream(victim.stream)) {
                    live.erase(live.begin() + ptrdiff_t(index));
                } else {
                    ++failedRemoves; // still listed; the mixer keeps reading it
                }
            } else {
                // Mostly whole chunks, as the channels write, now and then a short or long block.
                const uint32_t kind = rng() % 8;
                const uint32_t samples = kind < 6 ? chunkSamples : 1 + rng() % (2 * chunkSamples);
                const int16_t value = int16_t(1 + sequence++ % 7);
                std::fill(block.begin(), block.begin() + samples, value);
                unaAbstractStream* stream = live[rng() % live.size()].stream;
                const int32_t accepted = stream->write(block.data(), int32_t(samples * 2));
                if (accepted == int32_t(samples * 2)) {
                    written.bytes += accepted;
                    written.sampleSum += int64_t(value) * samples;
                    ++written.events;
                } else if (accepted == 0) {
                    ++refusedWrites;
                } else {
                    ++partialWrites;
                }
            }
            if (op % 2 == 0)
                platform::sleepMs(1);
        }
    });
    churn.join();
    ASSERT_EQ(mixer->close(10012), MMSYSERR_NOERROR);

    // Whatever the mixer had not read yet.
    const int32_t remaining = mixer->getStreamCount();
    for (int32_t i = 0; i < remaining; ++i)
        drain(mixer->getStream(i), drained);
    while (mixer->getStreamCount() > 0)
        ASSERT_TRUE(mixer->removeStream(mixer->getStream(0)));

    RecordProperty("written_bytes", std::to_string(written.bytes));
    RecordProperty("mixed_bytes", std::to_string(mixer->inBytes()));
    RecordProperty("drained_bytes", std::to_string(drained.bytes));
    RecordProperty("left_bytes", std::to_string(leftAtRemoval.bytes));
    RecordProperty("writes", std::to_string(written.events));
    RecordProperty("refused_writes", std::to_string(refusedWrites));
    RecordProperty("delivered_chunks", std::to_string(mixed.events));
    RecordProperty("removed_with_data", std::to_string(leftAtRemoval.events));
    RecordProperty("failed_adds", std::to_string(failedAdds));
    RecordProperty("failed_removes", std::to_string(failedRemoves));

    EXPECT_EQ(partialWrites, 0); // a block is taken whole or refused whole
    EXPECT_EQ(wrongSize, 0);
    EXPECT_EQ(written.bytes, mixer->inBytes() + drained.bytes + leftAtRemoval.bytes);
    EXPECT_EQ(written.sampleSum, mixed.sampleSum + drained.sampleSum + leftAtRemoval.sampleSum);
    // The churn did what it is here for: the mixer read, delivered, and streams went with data in them.
    EXPECT_GT(mixer->inBytes(), 0);
    EXPECT_GT(mixed.events, 0);
    EXPECT_GT(leftAtRemoval.events, 0);
    EXPECT_GT(drained.events, 0);
}

} // namespace
