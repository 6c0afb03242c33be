// The output device on the silent wave-out device: the device list and error texts, open with
// its format retry, the smooth start, back-pressure, the near-underrun repeat, the header ring,
// the completion path against a held lock, flush, close and the overNum-0 path.

#include "audio/unaWaveFormat.h"
#include "audio/wave_device_support.h"
#include "audio/wave_out_device_support.h"
#include "core/unaAbstractStream.h"
#include "platform/process_threads_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wave_out_test;

constexpr int64_t doneTimeoutMs = 5000;

unaPtr<ProbeWaveOut> makeDevice(uint32_t overNum = 5)
{
    unaPtr<ProbeWaveOut> dev(unaCreate<ProbeWaveOut>(WAVE_MAPPER, false, false, overNum));
    dev->setSampling(44100, 16, 1);
    return dev;
}

/// Opens with smooth start and repeat off: the device then never pauses or restarts the output
/// by itself, and every write queues exactly one buffer.
void openPlain(ProbeWaveOut& dev)
{
    dev.setSmoothStartup(false);
    dev.setJitterRepeat(false);
    ASSERT_EQ(dev.open(false, 10002, 0, true), MMSYSERR_NOERROR);
}

/// openPlain, and the output paused, so that nothing comes back until the test restarts it.
void openHeld(ProbeWaveOut& dev)
{
    openPlain(dev);
    ASSERT_EQ(platform::waveOutPause(dev.waveOutHandle()), MMSYSERR_NOERROR);
}

/// An output device and a tap that records what it reports. The tap outlives the device.
class WaveOutDevice : public ::testing::Test {
protected:
    /// Makes the device with overNum, attaches the tap and opens it (smooth start and repeat on).
    void openTapped(uint32_t overNum = 5)
    {
        dev = makeDevice(overNum);
        tap.attach(*dev);
        ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    }
    /// Writes chunk(first) .. chunk(last); each must be taken whole.
    void writeChunks(int16_t first, int16_t last)
    {
        for (int16_t i = first; i <= last; ++i)
            ASSERT_EQ(write(*dev, chunk(i)), 1764u) << "write " << i;
    }

    Tap tap;
    unaPtr<ProbeWaveOut> dev;
};

TEST_F(WaveOutDevice, CreateGivesAnOutputWithSmoothStartAndRepeat)
{
    dev = makeDevice();
    EXPECT_TRUE(silentOnly);
    EXPECT_TRUE(dev->smoothStartup());
    EXPECT_TRUE(dev->jitterRepeat());
    EXPECT_EQ(dev->overNumIn(), 5u);
    EXPECT_EQ(dev->overNumOut(), 5u);
    EXPECT_NE(dev->inStream(), nullptr);
    EXPECT_EQ(dev->outStream(), nullptr);
    EXPECT_EQ(dev->chunkSize(), 1764u);
    EXPECT_EQ(dev->waveOutHandle(), nullptr);
    EXPECT_EQ(dev->volume(), 0u);
    dev->setPitch(7);
    EXPECT_EQ(dev->pitch(), 0u);
    EXPECT_EQ(dev->playbackRate(), 0u);
    EXPECT_EQ(dev->outOfData(), 0);
    EXPECT_FALSE(dev->isOpen());
}

TEST_F(WaveOutDevice, DeviceListHoldsTheSilentDeviceBehindTheMapper)
{
    ASSERT_EQ(unaWaveOutDevice::getDeviceCount(), 1u);
    WAVEOUTCAPS caps{};
    ASSERT_TRUE(unaWaveOutDevice::getCaps(0, caps));
    EXPECT_EQ(std::u16string(caps.szPname), u"Stumm (keine Tonausgabe)");
    ASSERT_TRUE(unaWaveOutDevice::getCaps(WAVE_MAPPER, caps));
    EXPECT_NE(caps.szPname[0], 0);
    EXPECT_FALSE(unaWaveOutDevice::getCaps(1, caps));
}

TEST_F(WaveOutDevice, ErrorTextShowsTheCodeAndTheServiceText)
{
    struct Case {
        MMRESULT code;
        std::string text;
    };
    std::string badFormat;
    ASSERT_EQ(platform::waveOutGetErrorText(WAVERR_BADFORMAT, badFormat), MMSYSERR_NOERROR);
    std::string badId;
    ASSERT_EQ(platform::waveOutGetErrorText(MMSYSERR_BADDEVICEID, badId), MMSYSERR_NOERROR);
    const Case cases[] = {
        {WAVERR_BADFORMAT, "32 (" + badFormat + ")"},
        {MMSYSERR_BADDEVICEID, "2 (" + badId + ")"},
        {777, mmErrorText(777)}, // the service has no text for it
    };
    dev = makeDevice();
    for (const Case& c : cases) {
        EXPECT_EQ(unaWaveOutDevice::getErrorText(c.code), c.text);
        // The device's own error text (through the base) is the same.
        EXPECT_EQ(static_cast<unaMsAcmStreamDevice&>(*dev).getErrorText(c.code), c.text);
    }
    EXPECT_EQ(badFormat.empty(), false);
}

TEST_F(WaveOutDevice, OpenReportsTheServiceCodeAndStaysClosed)
{
    struct Case {
        const char* what;
        uint32_t deviceId;
        uint32_t rateHz;
        uint32_t channels;
        MMRESULT code;
    };
    const Case cases[] = {
        {"unknown device", 57, 44100, 1, MMSYSERR_BADDEVICEID},
        {"more channels than the silent device takes", WAVE_MAPPER, 44100, 9, WAVERR_BADFORMAT},
        {"rate below the silent device's range", WAVE_MAPPER, 500, 1, WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unaPtr<ProbeWaveOut> caseDev(unaCreate<ProbeWaveOut>(c.deviceId, false, false, 5u));
        ASSERT_TRUE(caseDev->setSampling(c.rateHz, 16, c.channels));
        EXPECT_EQ(caseDev->open(false, 10002, 0, true), c.code);
        EXPECT_FALSE(caseDev->isOpen());
        EXPECT_EQ(caseDev->waveOutHandle(), nullptr);
        EXPECT_EQ(caseDev->handle(), 0u);
        EXPECT_EQ(caseDev->close(10012), MMSYSERR_NOERROR);
    }
}

TEST_F(WaveOutDevice, QueryOpensNothing)
{
    dev = makeDevice();
    EXPECT_EQ(dev->open(true, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->waveOutHandle(), nullptr);
}

TEST_F(WaveOutDevice, FormatRefusedAsExtensibleOpensAsPlainRecord)
{
    // An extensible record without valid bits: the service refuses it, its plain form is fine.
    WAVEFORMATEXTENSIBLE ext{};
    fillPCMFormat(ext.Format, 44100, 16, 1);
    ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ext.Format.cbSize = 22;
    ext.wValidBitsPerSample = 0;
    ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;

    struct Case {
        uint32_t channelMask;
        MMRESULT code; // a mask that is not the standard one for mono makes the plain record fail too
    };
    for (const Case c : {Case{4, MMSYSERR_NOERROR}, Case{0x123, WAVERR_BADFORMAT}}) {
        ext.dwChannelMask = c.channelMask;
        unaPtr<ProbeWaveOut> caseDev(unaCreate<ProbeWaveOut>(WAVE_MAPPER, false, false, 5u));
        ASSERT_TRUE(caseDev->applyFormatExt(true, &ext.Format));
        ASSERT_EQ(caseDev->srcFormatExt()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(caseDev->open(false, 10002, 0, true), c.code);
        EXPECT_EQ(caseDev->isOpen(), c.code == MMSYSERR_NOERROR);
        EXPECT_EQ(caseDev->close(10012), MMSYSERR_NOERROR);
    }
}

TEST_F(WaveOutDevice, FirstTwoChunksQueueWithoutPlayingAndTheThirdStartsPlayback)
{
    ASSERT_NO_FATAL_FAILURE(openTapped());
    EXPECT_TRUE(dev->isOpen());
    EXPECT_TRUE(dev->awaitingPrefill());

    EXPECT_EQ(write(*dev, chunk(1)), 1764u);
    EXPECT_EQ(dev->inProgress(), 1);
    EXPECT_TRUE(dev->awaitingPrefill());
    EXPECT_EQ(write(*dev, chunk(2)), 1764u);
    EXPECT_EQ(dev->inProgress(), 2);
    EXPECT_TRUE(dev->awaitingPrefill());
    // Paused: nothing comes back however long we wait (five chunk periods here).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tap.doneCount(), 0u);
    EXPECT_EQ(dev->inProgress(), 2);

    EXPECT_EQ(write(*dev, chunk(3)), 1764u);
    EXPECT_FALSE(dev->awaitingPrefill());
    ASSERT_TRUE(tap.waitDone(3, doneTimeoutMs));
    EXPECT_EQ(tap.fedCount(), 3u);
    for (int16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tap.done(size_t(i)).bytes, chunk(int16_t(i + 1))) << "buffers come back in order, with their bytes";
        EXPECT_EQ(tap.done(size_t(i)).data, tap.fed(size_t(i)).data);
    }
    EXPECT_TRUE(waitUntil([&] { return dev->inProgress() == 0; }, doneTimeoutMs));
    EXPECT_GE(dev->getPosition(), 3 * 882) << "the position counts the frames played";
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->getPosition(), 0);
}

TEST_F(WaveOutDevice, FifthNestedWriteIsLostWithoutCounting)
{
    dev = makeDevice();
    openHeld(*dev);
    // A feed handler that writes again nests the writes: the fifth one inside is dropped.
    std::atomic<int> feeds{0};
    dev->setOnAfterChunkFeed([&](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
        const int depth = ++feeds; // the writes already inside, this feed's own included
        EXPECT_EQ(dev->write(data, size), depth < 4 ? size : 0u) << "write nested in feed " << depth;
    });
    EXPECT_EQ(write(*dev, chunk(1)), 1764u);
    EXPECT_EQ(feeds.load(), 4);
    EXPECT_EQ(dev->inProgress(), 4);
    EXPECT_EQ(dev->inOverloadTotal(), 0);
    EXPECT_EQ(dev->reentrance(), 0);
    dev->setOnAfterChunkFeed(nullptr);
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, ChunkBeyondOverNumPlusTwoBuffersIsRefusedAndCounted)
{
    dev = makeDevice(5);
    tap.attach(*dev);
    openHeld(*dev);

    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 8));
    EXPECT_EQ(dev->inProgress(), 8);
    // The 9th outstanding buffer: more than overNum + 2 are queued already.
    EXPECT_EQ(write(*dev, chunk(9)), 0u);
    EXPECT_EQ(dev->inOverloadTotal(), 1764);
    EXPECT_EQ(write(*dev, chunk(10)), 0u);
    EXPECT_EQ(dev->inOverloadTotal(), 2 * 1764);
    EXPECT_EQ(dev->droppedChunks(), 2);
    EXPECT_EQ(dev->inProgress(), 8);
    EXPECT_EQ(tap.fedCount(), 8u);

    // Once buffers come back, chunks are taken again.
    ASSERT_EQ(platform::waveOutRestart(dev->waveOutHandle()), MMSYSERR_NOERROR);
    ASSERT_TRUE(tap.waitDone(1, doneTimeoutMs));
    EXPECT_EQ(write(*dev, chunk(11)), 1764u);
    EXPECT_EQ(dev->inOverloadTotal(), 2 * 1764);
    ASSERT_TRUE(tap.waitDone(9, doneTimeoutMs));
    EXPECT_EQ(tap.done(8).bytes, chunk(11));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

// An output whose sound system stopped answering refuses every buffer: the chunk is dropped,
// counted, and neither reported as fed nor counted as in the device.
TEST_F(WaveOutDevice, ChunkTheOutputRefusesIsDroppedAndCounted)
{
    struct RefusingWaveOut : ProbeWaveOut {
        using ProbeWaveOut::ProbeWaveOut;
        std::atomic<bool> refuse{false};
        MMRESULT queueHeader(WAVEHDR* header) override
        {
            return refuse ? MMSYSERR_NODRIVER : ProbeWaveOut::queueHeader(header);
        }
    };
    auto* refusing = unaCreate<RefusingWaveOut>(WAVE_MAPPER, false, false, 5u);
    dev.reset(refusing);
    dev->setSampling(44100, 16, 1);
    tap.attach(*dev);
    openHeld(*dev);

    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 2));
    refusing->refuse = true;
    EXPECT_EQ(write(*dev, chunk(3)), 0u);
    EXPECT_EQ(write(*dev, chunk(4)), 0u);
    EXPECT_EQ(dev->droppedChunks(), 2);
    EXPECT_EQ(dev->inOverloadTotal(), 0) << "refused, not overloaded";
    EXPECT_EQ(dev->inProgress(), 2);
    EXPECT_EQ(tap.fedCount(), 2u);

    refusing->refuse = false;
    EXPECT_EQ(write(*dev, chunk(5)), 1764u);
    ASSERT_EQ(platform::waveOutRestart(dev->waveOutHandle()), MMSYSERR_NOERROR);
    ASSERT_TRUE(tap.waitDone(3, doneTimeoutMs));
    EXPECT_EQ(tap.done(2).bytes, chunk(5));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, WriteWhileCloseHoldsTheLockReturnsZeroWithoutCounting)
{
    ASSERT_NO_FATAL_FAILURE(openTapped());
    ASSERT_EQ(write(*dev, chunk(1)), 1764u);
    {
        LockHolder closing(*dev, false, 1000); // as close holds it
        const auto start = Clock::now();
        EXPECT_EQ(write(*dev, chunk(2)), 0u);
        const int64_t ms = msSince(start);
        EXPECT_GE(ms, 10) << "the write waited for the lock";
        EXPECT_LT(ms, 2000) << "and gave up after about 20 ms";
    }
    EXPECT_EQ(dev->inOverloadTotal(), 0);
    EXPECT_EQ(dev->droppedChunks(), 1) << "not counted as overload, but dropped all the same";
    EXPECT_EQ(dev->inProgress(), 1);
    EXPECT_EQ(tap.fedCount(), 1u);
    EXPECT_EQ(dev->reentrance(), 0);
    EXPECT_EQ(write(*dev, chunk(3)), 1764u) << "writes go on once the lock is free";
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, NearUnderrunQueuesTheSameChunkTwiceAndPausesUntilTheNext)
{
    ASSERT_NO_FATAL_FAILURE(openTapped());
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 3));
    ASSERT_TRUE(tap.waitDone(3, doneTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return dev->inProgress() == 0; }, doneTimeoutMs));
    ASSERT_FALSE(dev->awaitingPrefill());

    // The queue ran dry: the next chunk is the only one in the device.
    EXPECT_EQ(write(*dev, chunk(4)), 1764u);
    EXPECT_EQ(tap.fedCount(), 5u) << "onAfterChunkFeed for the chunk and for its repeat";
    EXPECT_EQ(tap.fed(3).bytes, chunk(4));
    EXPECT_EQ(tap.fed(4).bytes, chunk(4));
    EXPECT_NE(tap.fed(3).data, tap.fed(4).data) << "the repeat has a slot of its own";
    EXPECT_EQ(dev->inProgress(), 2);
    EXPECT_TRUE(dev->awaitingPrefill());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tap.doneCount(), 3u) << "paused until the next chunk";

    EXPECT_EQ(write(*dev, chunk(5)), 1764u);
    EXPECT_FALSE(dev->awaitingPrefill());
    ASSERT_TRUE(tap.waitDone(6, doneTimeoutMs));
    EXPECT_EQ(tap.done(3).bytes, chunk(4));
    EXPECT_EQ(tap.done(4).bytes, chunk(4));
    EXPECT_EQ(tap.done(5).bytes, chunk(5));
    EXPECT_EQ(dev->inOverloadTotal(), 0);
    EXPECT_EQ(dev->repeatedChunks(), 1);
    EXPECT_EQ(dev->droppedChunks(), 0);
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, RingSlotsAreReusedAfter199WritesAndGrowForLargerChunks)
{
    dev = makeDevice();
    tap.attach(*dev);
    openPlain(*dev);
    const uint32_t firstIndex = dev->hdrIndex();

    // One-sample chunks play in microseconds; each write waits for the one before.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(write(*dev, chunk(int16_t(i), 1)), 2u) << "write " << i;
        ASSERT_TRUE(tap.waitDone(size_t(i + 1), doneTimeoutMs)) << "write " << i;
    }
    EXPECT_EQ(dev->hdrIndex(), firstIndex + 200);
    std::vector<const void*> buffers;
    for (size_t i = 0; i < 199; ++i)
        buffers.push_back(tap.fed(i).data);
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(std::unique(buffers.begin(), buffers.end()), buffers.end()) << "199 writes, 199 slots";
    EXPECT_EQ(tap.fed(199).data, tap.fed(0).data) << "the 200th write uses the first write's slot";
    EXPECT_EQ(dev->nextHdr(), 199);
    EXPECT_EQ(dev->header(199), nullptr) << "table entry 199 is not part of the ring";

    // The next slot holds a buffer for a whole chunk, made at open; a larger chunk makes it grow.
    const uint32_t slot = uint32_t(dev->hdrIndex() + 1) % unaWaveOutDevice::headerRingSlots;
    ASSERT_NE(dev->header(int(slot)), nullptr);
    EXPECT_EQ(dev->header(int(slot))->dwUser, 1764u);
    EXPECT_EQ(write(*dev, chunk(-5, 1764)), 3528u);
    EXPECT_EQ(dev->header(int(slot))->dwUser, 3528u);
    ASSERT_TRUE(tap.waitDone(201, doneTimeoutMs));
    EXPECT_EQ(tap.done(200).bytes, chunk(-5, 1764));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

// The slot counter never stops: it runs on past 2^31 (about 16 months of play) and wraps at
// 2^32, each write taking slot (counter + 1) mod 199, computed without any signed overflow.
TEST_F(WaveOutDevice, SlotCounterRunsOnPast2To31AndWrapsAt2To32)
{
    for (const uint32_t startAt : {0x7FFFFFFEu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(startAt);
        Tap caseTap;
        unaPtr<ProbeWaveOut> caseDev = makeDevice();
        caseTap.attach(*caseDev);
        openPlain(*caseDev);
        caseDev->setHdrIndex(startAt);
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_EQ(write(*caseDev, chunk(int16_t(i), 1)), 2u) << "write " << i;
            ASSERT_TRUE(caseTap.waitDone(i + 1, doneTimeoutMs)) << "write " << i;
            const uint32_t counter = startAt + i + 1; // wraps to 0 after 0xFFFFFFFF
            EXPECT_EQ(caseDev->hdrIndex(), counter);
            const WAVEHDR* header = caseDev->header(int(counter % unaWaveOutDevice::headerRingSlots));
            ASSERT_NE(header, nullptr) << "write " << i;
            EXPECT_EQ(caseTap.fed(i).data, header->lpData) << "write " << i;
        }
        EXPECT_EQ(caseDev->close(10012), MMSYSERR_NOERROR);
    }
}

TEST_F(WaveOutDevice, ChunkForASlotThatIsStillQueuedIsDroppedWithoutCounting)
{
    // With the deepest back-pressure the ring wraps while all its headers are queued.
    dev = makeDevice(200);
    ASSERT_EQ(dev->overNumIn(), 200u);
    tap.attach(*dev);
    openHeld(*dev);
    for (int i = 0; i < 199; ++i)
        ASSERT_EQ(write(*dev, chunk(int16_t(i), 1)), 2u) << "write " << i;
    EXPECT_EQ(dev->inProgress(), 199);
    EXPECT_EQ(write(*dev, chunk(1000, 1)), 0u) << "slot 1 again, still queued";
    EXPECT_EQ(dev->inProgress(), 199);
    EXPECT_EQ(dev->inOverloadTotal(), 0);
    EXPECT_EQ(tap.fedCount(), 199u);

    ASSERT_EQ(platform::waveOutRestart(dev->waveOutHandle()), MMSYSERR_NOERROR);
    ASSERT_TRUE(tap.waitDone(199, doneTimeoutMs));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, CompletionWhileCloseHoldsTheLockIsCountedButNotReported)
{
    ASSERT_NO_FATAL_FAILURE(openTapped());
    ASSERT_EQ(write(*dev, chunk(1)), 1764u);
    ASSERT_EQ(write(*dev, chunk(2)), 1764u); // still paused, awaiting the third
    {
        LockHolder closing(*dev, false, 1000);
        ASSERT_EQ(platform::waveOutRestart(dev->waveOutHandle()), MMSYSERR_NOERROR);
        EXPECT_TRUE(waitUntil([&] { return dev->inProgress() == 0; }, doneTimeoutMs));
        // A reset returns once every notification has been delivered, as in close.
        ASSERT_EQ(platform::waveOutReset(dev->waveOutHandle()), MMSYSERR_NOERROR);
        EXPECT_EQ(tap.doneCount(), 0u);
    }
    // With the lock free again, completions are reported as before.
    dev->setJitterRepeat(false);
    dev->setSmoothStartup(false);
    EXPECT_EQ(write(*dev, chunk(3)), 1764u);
    ASSERT_TRUE(tap.waitDone(1, doneTimeoutMs));
    EXPECT_EQ(tap.done(0).bytes, chunk(3));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, CloseReturnsQueuedBuffersSilentlyAndReopenStartsAfresh)
{
    dev = makeDevice();
    tap.attach(*dev);
    // Without the smooth start and the repeat the device never pauses or restarts the output by
    // itself, so the pause below holds.
    openPlain(*dev);
    EXPECT_EQ(dev->status(), unatsRunning);
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 3));
    ASSERT_TRUE(tap.waitDone(1, doneTimeoutMs)) << "playing";
    // Held where it is, so that the next chunks stay queued until the close, however slowly
    // this thread gets there.
    ASSERT_EQ(platform::waveOutPause(dev->waveOutHandle()), MMSYSERR_NOERROR);
    ASSERT_NO_FATAL_FAILURE(writeChunks(4, 7));
    const uint32_t index = dev->hdrIndex();
    const size_t doneBeforeClose = tap.doneCount();
    ASSERT_GE(dev->inProgress(), 4);

    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    const size_t doneAtClose = tap.doneCount();
    EXPECT_EQ(doneAtClose, doneBeforeClose) << "buffers returned by close are not reported";
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->waveOutHandle(), nullptr);
    EXPECT_EQ(dev->handle(), 0u);
    EXPECT_EQ(dev->status(), unatsStopped);
    EXPECT_EQ(dev->nextHdr(), 0);
    for (int i = 0; i < unaMsAcmStreamDevice::maxHeaders; ++i)
        ASSERT_EQ(dev->header(i), nullptr);
    EXPECT_EQ(write(*dev, chunk(9)), 0u) << "a closed device takes nothing";

    dev->setSmoothStartup(true);
    dev->setJitterRepeat(true);
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->inProgress(), 0);
    EXPECT_TRUE(dev->awaitingPrefill());
    ASSERT_NO_FATAL_FAILURE(writeChunks(10, 12));
    EXPECT_EQ(dev->hdrIndex(), index + 3) << "the slot counter runs on across opens";
    ASSERT_TRUE(tap.waitDone(doneAtClose + 3, doneTimeoutMs));
    EXPECT_EQ(tap.done(doneAtClose).bytes, chunk(10));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR) << "closing a closed device";
}

TEST_F(WaveOutDevice, DeviceLoopRunsTimeCriticalWithChunkPeriodWaits)
{
    dev = makeDevice();
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_TRUE(waitUntil([&] { return dev->waitInterval() == 20u; }, doneTimeoutMs));
    EXPECT_EQ(dev->priority(), platform::ThreadPriorityTimeCritical);
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, WithOverNumZeroTheLoopPassesInputStreamChunksToTheOutput)
{
    dev = makeDevice(0);
    tap.attach(*dev);
    ASSERT_EQ(dev->overNumIn(), 0u);
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 4)); // into the input stream
    ASSERT_TRUE(tap.waitDone(4, doneTimeoutMs));
    for (int16_t i = 0; i < 4; ++i)
        EXPECT_EQ(tap.done(size_t(i)).bytes, chunk(int16_t(i + 1)));
    EXPECT_EQ(dev->inBytes(), 4 * 1764);
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, FlushWithoutWaitingPausesUntilThreeBuffersAreQueuedAgain)
{
    dev = makeDevice();
    EXPECT_FALSE(dev->flush(false)) << "only while open";
    tap.attach(*dev);
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 6));
    EXPECT_TRUE(dev->flush(false));
    EXPECT_TRUE(dev->awaitingPrefill());
    EXPECT_TRUE(waitUntil([&] { return dev->inProgress() == 0; }, doneTimeoutMs)) << "reset returned them all";
    const size_t before = tap.doneCount();

    ASSERT_EQ(write(*dev, chunk(7)), 1764u);
    ASSERT_EQ(write(*dev, chunk(8)), 1764u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(tap.doneCount(), before);
    ASSERT_EQ(write(*dev, chunk(9)), 1764u);
    ASSERT_TRUE(tap.waitDone(before + 3, doneTimeoutMs));
    EXPECT_EQ(tap.done(before).bytes, chunk(7));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, FlushWithWaitingQueuesOverNumSilentChunks)
{
    ASSERT_NO_FATAL_FAILURE(openTapped());
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 3));
    EXPECT_TRUE(dev->flush(true));
    ASSERT_GE(tap.fedCount(), 3u + 5u);
    for (size_t i = 3; i < 8; ++i)
        EXPECT_EQ(tap.fed(i).bytes, chunk(0)) << "feed " << i;
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, FlushBeforeCloseClosesCleanly)
{
    dev = makeDevice();
    tap.attach(*dev);
    dev->setFlushBeforeClose(true);
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR); // no device loop: no reset at its end
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 3));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->waveOutHandle(), nullptr);
    EXPECT_EQ(dev->nextHdr(), 0);
}

TEST_F(WaveOutDevice, ConcurrentWritersKeepTheCountsConsistent)
{
    dev = makeDevice();
    tap.attach(*dev);
    dev->setJitterRepeat(false);
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    std::atomic<uint32_t> accepted{0};
    auto writer = [&](int16_t marker) {
        for (int i = 0; i < 60; ++i) {
            if (write(*dev, chunk(marker)) == 1764u)
                ++accepted;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::thread a(writer, int16_t(1)), b(writer, int16_t(2));
    a.join();
    b.join();
    EXPECT_EQ(tap.fedCount(), accepted.load());
    EXPECT_GT(accepted.load(), 8u);
    EXPECT_EQ(dev->inOverloadTotal() % 1764, 0);
    EXPECT_LE(dev->inOverloadTotal() / 1764 + accepted.load(), 120u) << "a chunk is either taken or dropped";
    EXPECT_EQ(dev->reentrance(), 0);
    ASSERT_TRUE(tap.waitDone(accepted.load(), doneTimeoutMs + 5000));
    EXPECT_TRUE(waitUntil([&] { return dev->inProgress() == 0; }, doneTimeoutMs));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
}

TEST_F(WaveOutDevice, FreeingAPlayingDeviceClosesIt)
{
    const int threadsBefore = baselineThreadCount();
    ASSERT_NO_FATAL_FAILURE(openTapped());
    ASSERT_NO_FATAL_FAILURE(writeChunks(1, 6));
    ASSERT_TRUE(tap.waitDone(1, doneTimeoutMs));
    EXPECT_GT(processThreadCount(), threadsBefore) << "the device loop and the output's threads run";
    dev.reset(); // closes, frees the headers and the output while buffers are queued
    const size_t doneAtFree = tap.doneCount();
    // The device loop, the output's pacer and its notification thread have all ended...
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() <= threadsBefore; }, doneTimeoutMs))
        << processThreadCount() << " threads, " << threadsBefore << " before the open";
    // ...so nothing more can be reported: the buffers still queued went back silently.
    EXPECT_EQ(tap.doneCount(), doneAtFree);
    EXPECT_EQ(tap.fedCount(), 6u);
}

} // namespace
