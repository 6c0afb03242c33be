// The stream device base: chunk geometry, the open/close protocol and its codes, write with
// its overload depth, read, delivery to callback, consumers and output stream, and wiring.

#include "audio/unaWaveFormat.h"
#include "audio/wave_device_support.h"
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, so a change of the system time cannot bend it. duration_cast
// cuts off the fraction (99.9 ms gives 99), one reason why the lower bounds below sit a little
// under the timeout they check.
int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The format comes back by value, so a caller can keep it in a local and pass that local's address
// to applyFormat.
WAVEFORMATEX pcm(uint32_t rate, uint32_t bits, uint32_t channels)
{
    WAVEFORMATEX f{};
    return fillPCMFormat(f, rate, bits, channels);
}

// The parentheses matter: they pick the vector's count-and-value constructor, while braces would
// be read as a list of two elements.
std::vector<uint8_t> bytes(uint32_t size, uint8_t value)
{
    return std::vector<uint8_t>(size, value);
}

// --- chunk geometry ------------------------------------------------------------------------------

struct GeometryCase {
    // The input handed to setSampling; the next line holds the results expected for it, with the
    // chunk size in bytes.
    uint32_t rate, bits, channels;
    uint32_t chunkPerSecond, chunkSize;
};

TEST(StreamDeviceGeometry, MasterFormatGivesChunksPerSecondAndChunkSize)
{
    // The first row worked through: 44100 samples of 2 bytes are 88200 bytes per second, and 88200
    // / 50 gives 1764. The 48000 stereo row has 192000 bytes per second, so 3840.
    const GeometryCase cases[] = {
        {44100, 16, 1, 50, 1764}, // the system's format: 882 samples
        {22050, 16, 2, 50, 1764}, {48000, 16, 2, 50, 3840},
        {11025, 8, 1, 49, 225},   // 11025 bytes/s: 49 chunks of 225 bytes
        {11025, 16, 1, 50, 442},  // 441 rounded up to the block alignment 2
        {11025, 24, 1, 25, 1323}, // 50 does not divide 33075; 25 divides it and 1000
        {11111, 8, 1, 5, 2223},   // rounded up to 11115; nothing from 50 down to 6 fits
        {500, 16, 1, 50, 40},     // sized as 1000 samples per second
        {8000, 0, 1, 50, 256},    // not PCM, no byte rate: sized as 8 bits, aligned to 128
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so the trace names the failing format, as in
        // "11025/24/1".
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.bits) + "/" + std::to_string(c.channels));
        // A new device per row keeps the geometry of one format from leaking into the next;
        // changing the format of a living device is checked separately below.
        unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
        ASSERT_TRUE(dev->setSampling(c.rate, c.bits, c.channels));
        EXPECT_EQ(dev->chunkPerSecond(), c.chunkPerSecond);
        EXPECT_EQ(dev->chunkSize(), c.chunkSize);
    }
}

TEST(StreamDeviceGeometry, OverloadSizeIsDepthTimesChunk)
{
    // The first argument chooses the side: false gives an input stream, true an output stream
    // instead. The second is the overload depth in chunks, here 10 * 1764 = 17640 bytes and 5 *
    // 1764 = 8820 for the other device.
    unaPtr<TestWaveDevice> mixerLike(unaCreate<TestWaveDevice>(false, 10u));
    unaPtr<TestWaveDevice> outputLike(unaCreate<TestWaveDevice>(false, 5u));
    ASSERT_TRUE(mixerLike->setSampling(44100, 16, 1));
    ASSERT_TRUE(outputLike->setSampling(44100, 16, 1));
    EXPECT_EQ(mixerLike->inOverSize(), 17640u);
    EXPECT_EQ(outputLike->inOverSize(), 8820u);
}

// The overload limit is derived from the chunk size, so it has to move with it: depth 2 means 450
// bytes at the first format and 3528 at the second.
TEST(StreamDeviceGeometry, SettingTheFormatAgainRecomputes)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(false, 2u));
    ASSERT_TRUE(dev->setSampling(11025, 8, 1));
    EXPECT_EQ(dev->chunkSize(), 225u);
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    EXPECT_EQ(dev->chunkPerSecond(), 50u);
    EXPECT_EQ(dev->chunkSize(), 1764u);
    EXPECT_EQ(dev->inOverSize(), 2u * 1764u);
    const WAVEFORMATEX format = pcm(44100, 16, 1);
    // The stored format is the extensible form, yet its description has to equal the text made
    // from the plain PCM header.
    EXPECT_EQ(dev->srcFormatInfo(), formatToString(&format));
}

TEST(StreamDeviceGeometry, StoredFormatIsExtensibleCopy)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // Before a format is set there is no stored header and the chunk size is zero, so code that
    // runs this early has to cope with both.
    EXPECT_EQ(dev->srcFormatExt(), nullptr);
    EXPECT_EQ(dev->chunkSize(), 0u);
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    // WAVEFORMATEXTENSIBLE begins with a WAVEFORMATEX, which is why the header pointer can be
    // cast. The fields behind that header have a meaning only when the tag is
    // WAVE_FORMAT_EXTENSIBLE.
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(dev->srcFormatExt());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ext->Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(ext->wValidBitsPerSample, 16);
    EXPECT_EQ(ext->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

TEST(StreamDeviceGeometry, DestinationFormatKeepsChunksPerSecondOfMaster)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true, 3u));
    ASSERT_TRUE(dev->setSampling(11025, 8, 1));
    const WAVEFORMATEX dst = pcm(11025, 24, 1);
    // The flag selects the format to set: true is the source, which is the master here, and false
    // the destination. Setting the destination after the source must leave the source's 49 chunks
    // of 225 bytes untouched.
    ASSERT_TRUE(dev->applyFormat(false, &dst));
    EXPECT_EQ(dev->chunkPerSecond(), 49u);
    EXPECT_EQ(dev->chunkSize(), 225u);
    EXPECT_EQ(dev->dstChunkSize(), 663u); // 33075 / 50 = 661, aligned to 3
    EXPECT_EQ(dev->outOverSize(), 3u * 663u);
    // A null format is refused with false.
    EXPECT_FALSE(dev->applyFormat(false, nullptr));
}

TEST(StreamDeviceGeometry, ExtensibleFormatIsStoredAsGiven)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    WAVEFORMATEXTENSIBLE e{};
    fillPCMFormat(e.Format, 48000, 16, 2);
    e.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // The number of bytes that follow the plain header: the extensible structure has 40 bytes and
    // WAVEFORMATEX 18.
    e.Format.cbSize = 22;
    e.wValidBitsPerSample = 16;
    e.dwChannelMask = 0x600; // not the standard mask: kept exactly
    e.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    ASSERT_TRUE(dev->applyFormatExt(true, &e.Format));
    EXPECT_EQ(dev->chunkSize(), 3840u);
    ASSERT_NE(dev->srcFormatExt(), nullptr);
    // Compares the whole structure, so a rebuilt header with a standard channel mask would fail
    // here even if rate and width were right.
    EXPECT_EQ(std::memcmp(dev->srcFormatExt(), &e, sizeof e), 0);
}

// --- open and close ------------------------------------------------------------------------------

TEST(StreamDeviceOpen, OpenTwiceOpensOnce)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_TRUE(dev->isOpen());
    // Opening an open device reports success without reaching the hardware hook a second time,
    // which doOpenCalls shows.
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->doOpenCalls, 1);
    // Opens are not counted: one close ends the device although open was called twice.
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->handle(), 0u);
    EXPECT_EQ(dev->doCloseCalls, 1);
}

TEST(StreamDeviceOpen, QueryReportsAndLeavesClosed)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // With the first argument true, open only asks whether the device could be opened. The answer
    // is the device's own code, and neither an open state nor a running thread remains.
    EXPECT_EQ(dev->open(true, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->status(), unatsStopped);
    dev->openResult = WAVERR_BADFORMAT;
    EXPECT_EQ(dev->open(true, 10002, 0, true), WAVERR_BADFORMAT);
    EXPECT_FALSE(dev->isOpen());
}

TEST(StreamDeviceOpen, FailedOpenLeavesDeviceClosed)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    dev->openResult = MMSYSERR_ALLOCATED;
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_ALLOCATED);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->handle(), 0u);
    EXPECT_EQ(dev->status(), unatsStopped);
    // The same object can be opened after a failure, so the failed attempt must not leave a handle
    // or a half-open state that would block the retry.
    dev->openResult = MMSYSERR_NOERROR;
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_TRUE(dev->isOpen());
}

TEST(StreamDeviceOpen, UnreportedOpenGives12AndClosesTheDevice)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // The device opens but does not announce it, so open waits out its timeout of 100 ms and gives
    // up with MMSYSERR_HANDLEBUSY, which is 12.
    dev->reportOpen = false;
    const auto start = Clock::now();
    EXPECT_EQ(dev->open(false, 100, 0, true), MMSYSERR_HANDLEBUSY);
    EXPECT_GE(msSince(start), 90);
    // The upper bound is deliberately wide: it catches a hang without failing on a loaded machine.
    EXPECT_LT(msSince(start), 5000);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->handle(), 0u);
    EXPECT_EQ(dev->doCloseCalls, 1); // the opened hardware is not left behind
}

TEST(StreamDeviceOpen, CloseOfClosedDeviceIsZero)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // Closing a device that was not opened succeeds and skips the device's close hook, so cleanup
    // code may call close without asking isOpen first.
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->doCloseCalls, 0);
}

TEST(StreamDeviceOpen, UnreportedCloseGives12)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    // Switched off only after the open has succeeded, so that the close is the step that waits in
    // vain. The device still counts as closed afterwards and its handle is gone, despite the error
    // code.
    dev->reportClose = false;
    EXPECT_EQ(dev->close(100), MMSYSERR_HANDLEBUSY);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->handle(), 0u);
}

TEST(StreamDeviceOpen, CloseFailureOfDeviceIsReturned)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    // The device's failure code reaches the caller, but the object finishes its own shutdown
    // anyway: it is closed and its thread stopped.
    dev->closeResult = MMSYSERR_INVALHANDLE;
    EXPECT_EQ(dev->close(10012), MMSYSERR_INVALHANDLE);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->status(), unatsStopped);
}

TEST(StreamDeviceOpen, OpenResetsCounters)
{
    // Depth 1 makes the limit 1764 bytes. Of the four writes below, the first two meet 0 and 1764
    // queued bytes and go in; the other two meet 3528 and are dropped.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(false, 1u));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto chunk = bytes(1764, 1);
    for (int i = 0; i < 4; ++i)
        dev->write(chunk.data(), 1764);
    std::vector<uint8_t> buf(1764);
    // Takes one of the two queued chunks and leaves the other, so there is something in the input
    // stream for the later check that it gets cleared.
    EXPECT_EQ(dev->readInChunk(buf.data(), 1764, dev->srcFormatExt()), 1764u);
    EXPECT_GT(dev->inOverloadTotal(), 0);
    // Bytes are counted when they are read, not when they are written: two chunks were accepted,
    // but only one has been taken out.
    EXPECT_EQ(dev->inBytes(), 1764);
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->inBytes(), 1764); // kept until the next open
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->inOverloadTotal(), 0);
    EXPECT_EQ(dev->inBytes(), 0);
    EXPECT_EQ(dev->outBytes(), 0);
    EXPECT_EQ(dev->getDataAvailable(true), 0u); // the input stream was cleared
}

TEST(StreamDeviceOpen, DestroyingAnOpenDeviceClosesIt)
{
    // Lives outside the device because it is read after the device has been freed.
    std::atomic<int> closes{0};
    // A raw pointer instead of unaPtr, since freeing the open device is the step under test and
    // must happen exactly once, through unaFree below.
    auto* dev = unaCreate<TestWaveDevice>();
    dev->closeCounter = &closes;
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(dev->status(), unatsRunning);
    unaFree(dev);
    EXPECT_EQ(closes, 1);
}

// Every operation that takes the device lock gives its "not had" result while another thread
// holds the lock, and changes nothing.
TEST(StreamDeviceOpen, LockTimeoutsGiveTheirResults)
{
    // Built with an output stream so that the last check, that the stream is still there, has
    // something to find.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true));
    unaPtr<TestWaveDevice> other(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    // Declared after the two devices, so it is destroyed before them and does not outlive the
    // device it refers to.
    LockHolder holder(*dev, false, 1000);

    auto start = Clock::now();
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_HANDLEBUSY);
    EXPECT_GE(msSince(start), 1000); // fixed 1100 ms, not the open timeout
    EXPECT_LT(msSince(start), 10000);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->doOpenCalls, 0);

    start = Clock::now();
    EXPECT_EQ(dev->close(200), MMSYSERR_HANDLEBUSY);
    EXPECT_LT(msSince(start), 5000);

    EXPECT_FALSE(dev->setSampling(11025, 8, 1));
    EXPECT_EQ(dev->chunkSize(), 1764u);
    // -1 means not added; a duplicate or a null consumer gives the same value, so the count is
    // checked as well.
    EXPECT_EQ(dev->addConsumer(other.get(), false), -1);
    EXPECT_EQ(dev->getConsumerCount(), 0);
    EXPECT_FALSE(dev->removeConsumer(other.get()));
    // A null result alone proves nothing, because assigning a null stream successfully returns
    // null too. The surviving output stream on the next line shows that nothing was released.
    EXPECT_EQ(dev->assignStream(false, nullptr, false), nullptr);
    EXPECT_NE(dev->outStream(), nullptr);
}

// --- write and read ------------------------------------------------------------------------------

TEST(StreamDeviceData, WriteIsRefusedWhenClosedOrClosingOrWithoutInputStream)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    const auto chunk = bytes(1764, 7);
    EXPECT_EQ(dev->write(chunk.data(), 1764), 0u);
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->write(chunk.data(), 1764), 1764u);
    // The second argument decides whether writes may still pass while the device is closing.
    // Without it they are refused, although the device is still open.
    dev->setClosing(true, false);
    EXPECT_EQ(dev->write(chunk.data(), 1764), 0u);
    dev->setClosing(true, true); // a flush may still write
    EXPECT_EQ(dev->write(chunk.data(), 1764), 1764u);
    dev->setClosing(false, false);
    // Two of the four writes got through: the one on the open device and the one during the flush.
    EXPECT_EQ(dev->getDataAvailable(true), 2u * 1764u);

    // A device on the output side has no input stream, so write has nowhere to put the data and
    // returns 0 even when the device is open.
    unaPtr<TestWaveDevice> inputSide(unaCreate<TestWaveDevice>(true));
    ASSERT_EQ(inputSide->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(inputSide->inStream(), nullptr);
    EXPECT_EQ(inputSide->write(chunk.data(), 1764), 0u);
}

TEST(StreamDeviceData, OverloadDropsWritesBeyondDepthAndCountsThem)
{
    // The limit is 2 * 1764 = 3528 bytes. As the test looks at what is queued before the write,
    // depth plus one chunks can pile up, here three.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(false, 2u));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto chunk = bytes(1764, 7);
    // The test comes before the write: 0, 1764 and 3528 queued bytes are not above 3528.
    const uint32_t expected[] = {1764, 1764, 1764, 0, 0};
    for (uint32_t want : expected)
        EXPECT_EQ(dev->write(chunk.data(), 1764), want);
    // Counts the refused bytes, not the refused calls: two chunks make 3528.
    EXPECT_EQ(dev->inOverloadTotal(), 2 * 1764);
    EXPECT_EQ(dev->getDataAvailable(true), 3u * 1764u);
}

TEST(StreamDeviceData, OverNumInSetter)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(false, 5u));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    // maxCacheSize belongs to unaMemoryStream, while inStream hands out a more general stream
    // type.
    auto* ms = dynamic_cast<unaMemoryStream*>(dev->inStream());
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->maxCacheSize(), 7u);
    // 200 is the highest depth accepted. A larger value is ignored rather than cut down to 200, so
    // the depth stays at 5.
    dev->setOverNumIn(201);
    EXPECT_EQ(dev->overNumIn(), 5u);
    dev->setOverNumIn(200);
    EXPECT_EQ(dev->overNumIn(), 200u);
    EXPECT_EQ(dev->inOverSize(), 200u * 1764u);
    dev->setOverNumIn(0); // the overload test is off
    EXPECT_EQ(dev->inOverSize(), 0u);
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto chunk = bytes(1764, 7);
    // At the earlier depth of 5 only six of these writes would go in: the seventh would meet 10584
    // queued bytes, above the limit of 8820.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(dev->write(chunk.data(), 1764), 1764u);
    EXPECT_EQ(dev->inOverloadTotal(), 0);
}

TEST(StreamDeviceData, ReadTakesFromOutputStreamAndSizeZeroReadsOneChunk)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true));
    ASSERT_NE(dev->outStream(), nullptr);
    const auto a = bytes(100, 1), b = bytes(300, 2);
    // Neither deliverChunk nor read needs an open device here. The two deliveries differ in size
    // and fill value, so the reads below show where one chunk ends and the next begins.
    ASSERT_EQ(dev->deliverChunk(a.data(), 100, nullptr), 100u);
    ASSERT_EQ(dev->deliverChunk(b.data(), 300, nullptr), 300u);
    std::vector<uint8_t> buf(400, 0);
    EXPECT_EQ(dev->read(buf.data(), 0), 100u);
    EXPECT_EQ(buf[99], 1);
    EXPECT_EQ(buf[100], 0); // nothing of the next chunk
    // A partial read splits the chunk: 50 bytes leave now, and the following read of size 0
    // returns the remaining 250 of that same chunk.
    EXPECT_EQ(dev->read(buf.data(), 50), 50u);
    EXPECT_EQ(dev->read(buf.data(), 0), 250u);
    EXPECT_EQ(dev->read(buf.data(), 0), 0u);

    // Without an output stream read returns 0 for either kind of size.
    unaPtr<TestWaveDevice> noOut(unaCreate<TestWaveDevice>(false));
    EXPECT_EQ(noOut->read(buf.data(), 0), 0u);
    EXPECT_EQ(noOut->read(buf.data(), 100), 0u);
}

TEST(StreamDeviceData, ReadInChunkZeroFillsAndCounts)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto a = bytes(100, 9);
    ASSERT_EQ(dev->write(a.data(), 100), 100u);
    // The filler 0xEE is neither the data value 9 nor zero, so a byte that readInChunk failed to
    // touch would stand out.
    std::vector<uint8_t> buf(300, 0xEE);
    // The result counts real data only. The 200 bytes behind it are zeroed, so the caller can use
    // the whole buffer without stale content.
    EXPECT_EQ(dev->readInChunk(buf.data(), 300, nullptr), 100u);
    EXPECT_EQ(buf[99], 9);
    EXPECT_EQ(buf[100], 0);
    EXPECT_EQ(buf[299], 0);
    EXPECT_EQ(dev->inBytes(), 100);
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(dev->readInChunk(buf.data(), 300, nullptr), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(dev->readInChunk(buf.data(), 0, nullptr), 0u);
}

// --- delivery ------------------------------------------------------------------------------------

TEST(StreamDeviceDeliver, CallbackThenConsumersThenOutputStream)
{
    unaPtr<TestWaveDevice> provider(unaCreate<TestWaveDevice>(true)); // has an output stream
    unaPtr<TestWaveDevice> consumer(unaCreate<TestWaveDevice>(false));
    // The consumer has to be open, or its write would refuse the chunk and nothing would be queued
    // on its side.
    ASSERT_EQ(consumer->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    ASSERT_EQ(provider->addConsumer(consumer.get(), false), 0);

    std::vector<std::string> order;
    // Runs inside deliverChunk. That the consumer has had no write and the output stream is still
    // empty proves the callback comes first.
    provider->setOnDataAvailable([&](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        EXPECT_EQ(sender, provider.get());
        EXPECT_EQ(size, 64u);
        EXPECT_EQ(static_cast<const uint8_t*>(data)[0], 5);
        EXPECT_EQ(consumer->writeCalls, 0);
        EXPECT_EQ(provider->getDataAvailable(false), 0u);
        order.push_back("callback");
    });
    // By now the callback has run, but the output stream must still be empty: it gets its copy
    // after the consumers.
    consumer->onWriteCalled = [&](const void*, uint32_t) {
        EXPECT_EQ(provider->getDataAvailable(false), 0u);
        order.push_back("consumer");
    };
    const auto chunk = bytes(64, 5);
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 64, nullptr), 64u);
    // Read with no waiting, which works because callback and consumer have both finished when
    // deliverChunk returns.
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "consumer"}));
    EXPECT_EQ(provider->getDataAvailable(false), 64u);
    EXPECT_EQ(consumer->getDataAvailable(true), 64u);
}

TEST(StreamDeviceDeliver, ResultIsTheLastTakersCount)
{
    unaPtr<TestWaveDevice> provider(unaCreate<TestWaveDevice>(true));
    unaPtr<TestWaveDevice> consumer(unaCreate<TestWaveDevice>(false));
    const auto chunk = bytes(64, 5);

    // Nobody: no callback, no consumer, no output stream.
    provider->assignStream(false, nullptr, false);
    // A chunk that nobody takes gives 0 but is not added to the skipped total.
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 64, nullptr), 0u);
    EXPECT_EQ(provider->skipTotal(), 0);

    // The callback alone takes it.
    int calls = 0;
    provider->setOnDataAvailable([&](unaMsAcmStreamDevice*, const void*, uint32_t) { ++calls; });
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 64, nullptr), 64u);

    // A closed consumer refuses it, and its answer is the result.
    ASSERT_EQ(provider->addConsumer(consumer.get(), true), 0);
    // The callback did take the 64 bytes, yet the consumer comes later and its 0 replaces that
    // result. A return of 0 therefore does not mean that nobody saw the data.
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 64, nullptr), 0u);
    ASSERT_EQ(consumer->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 64, nullptr), 64u);

    // Size 0 is nothing at all.
    EXPECT_EQ(provider->deliverChunk(chunk.data(), 0, nullptr), 0u);
    // The three deliveries of 64 bytes since the callback was set; the empty one did not reach it.
    EXPECT_EQ(calls, 3);
}

TEST(StreamDeviceDeliver, OutputOverloadIsCounted)
{
    // Starts with depth 0 and gets its output depth from the setter, so the limit of 1764 comes
    // from setOverNumOut alone.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true, 0u));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    dev->setOverNumOut(1);
    EXPECT_EQ(dev->outOverSize(), 1764u);
    const auto chunk = bytes(1764, 3);
    EXPECT_EQ(dev->deliverChunk(chunk.data(), 1764, dev->srcFormatExt()), 1764u);
    EXPECT_EQ(dev->deliverChunk(chunk.data(), 1764, dev->srcFormatExt()), 1764u);
    // The output side tests before it queues, as the input side does: 0 and 1764 bytes are not
    // above 1764, but 3528 are, so the third chunk is dropped and counted.
    EXPECT_EQ(dev->deliverChunk(chunk.data(), 1764, dev->srcFormatExt()), 0u);
    EXPECT_EQ(dev->outOverloadTotal(), 1764);
    EXPECT_EQ(dev->getDataAvailable(false), 2u * 1764u);
}

TEST(StreamDeviceDeliver, VolumeIsMeasuredPerChannelWhenSwitchedOn)
{
    // The third argument switches the volume measurement on.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true, 0u, true));
    ASSERT_TRUE(dev->setSampling(44100, 16, 2));
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    // Left channel full-scale square, right channel silent.
    std::vector<int16_t> frames(2 * 100);
    for (size_t i = 0; i < 100; ++i) {
        // The same magnitude with alternating sign: a plain mean would be about zero, so the
        // expected 32767 shows that the sign does not cancel the level.
        frames[2 * i] = (i % 2) ? 32767 : -32767;
        frames[2 * i + 1] = 0;
    }
    const uint32_t size = static_cast<uint32_t>(frames.size() * sizeof(int16_t));
    EXPECT_EQ(dev->deliverChunk(frames.data(), size, dev->srcFormatExt()), size);
    EXPECT_EQ(dev->getVolume(0), 32767u);
    EXPECT_EQ(dev->getVolume(1), 0u);
    // Channel -1 gives the mean over the channels: (32767 + 0) / 2, cut to 16383.
    EXPECT_EQ(dev->getVolume(-1), 32767u / 2);
    EXPECT_EQ(dev->getVolume(256), 32767u); // the channel is taken modulo 256
    EXPECT_FALSE(dev->isSilence());
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    // Closing clears the measured level, so a stopped device does not keep showing its last one.
    EXPECT_EQ(dev->getVolume(0), 0u);

    // The same loud frames are delivered again, so a level of zero can only come from the
    // measurement being off.
    dev->setCalcVolume(false);
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->deliverChunk(frames.data(), size, dev->srcFormatExt()), size);
    EXPECT_EQ(dev->getVolume(0), 0u);
}

TEST(StreamDeviceDeliver, MinVolumeLevelForcesMeasurementAndRestoresIt)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    EXPECT_FALSE(dev->calcVolume());
    // A minimum level cannot be judged without a measurement, so a value above 0 turns it on.
    // Setting 0 brings back the earlier choice, which was off here.
    dev->setMinVolumeLevel(5);
    EXPECT_TRUE(dev->calcVolume());
    dev->setMinVolumeLevel(0);
    EXPECT_FALSE(dev->calcVolume());
}

// --- waiting -------------------------------------------------------------------------------------

TEST(StreamDeviceWait, WaitsForExpectedAmountWrittenByAnotherThread)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    // The thread uses dev by reference, so it has to be joined before dev goes out of scope.
    std::thread writer([&] {
        const auto chunk = bytes(100, 1);
        for (int i = 0; i < 3; ++i) {
            platform::sleepMs(20);
            dev->write(chunk.data(), 100);
        }
    });
    // One write of 100 bytes must not end the wait; all three are needed. An expectation rather
    // than an assertion, because returning early would destroy a joinable thread and terminate the
    // program.
    EXPECT_TRUE(dev->waitForData(true, 10000, 300));
    writer.join();
    EXPECT_EQ(dev->getDataAvailable(true), 300u);
    EXPECT_TRUE(dev->waitForData(true, 0, 300)); // enough already: at once
}

TEST(StreamDeviceWait, TimesOutWithoutData)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true)); // output stream only
    auto start = Clock::now();
    EXPECT_FALSE(dev->waitForData(false, 100, 10));
    EXPECT_GE(msSince(start), 90);
    EXPECT_LT(msSince(start), 5000);

    // No input stream: polled; a negative timeout returns at once rather than hang.
    start = Clock::now();
    EXPECT_FALSE(dev->waitForData(true, -1, 0));
    EXPECT_FALSE(dev->waitForData(true, -1, 10));
    EXPECT_LT(msSince(start), 2000);
    start = Clock::now();
    // An expected amount of 0 does not count as fulfilled when there is no stream: the wait runs
    // its full 50 ms and reports false.
    EXPECT_FALSE(dev->waitForData(true, 50, 0));
    EXPECT_GE(msSince(start), 45);
}

// --- wiring --------------------------------------------------------------------------------------

TEST(StreamDeviceWiring, AddConsumerTwiceAddsOnceButStillDropsOutputStream)
{
    unaPtr<TestWaveDevice> mixer(unaCreate<TestWaveDevice>(true));
    unaPtr<TestWaveDevice> out(unaCreate<TestWaveDevice>(false));
    ASSERT_NE(mixer->outStream(), nullptr);
    // The result is the consumer's index, 0 for the first. The true flag drops the provider's own
    // output stream, and the link is recorded on both sides.
    EXPECT_EQ(mixer->addConsumer(out.get(), true), 0);
    EXPECT_EQ(mixer->outStream(), nullptr);
    EXPECT_EQ(out->getProviderCount(), 1);

    auto* fresh = unaCreate<unaMemoryStream>(100);
    // The last argument hands ownership to the device, so fresh must not be touched once the
    // stream is released below.
    ASSERT_EQ(mixer->assignStream(false, fresh, true), fresh);
    // A repeated add returns -1 and creates no second link, yet the flag is still honoured. A
    // caller must not read -1 as nothing having changed.
    EXPECT_EQ(mixer->addConsumer(out.get(), true), -1);
    EXPECT_EQ(mixer->outStream(), nullptr); // released (and freed: the device owned it)
    EXPECT_EQ(mixer->getConsumerCount(), 1);
    EXPECT_EQ(out->getProviderCount(), 1);
    EXPECT_EQ(mixer->addConsumer(nullptr, false), -1);

    EXPECT_TRUE(mixer->removeConsumer(out.get()));
    EXPECT_FALSE(mixer->removeConsumer(out.get()));
    EXPECT_EQ(mixer->getConsumerCount(), 0);
    EXPECT_EQ(out->getProviderCount(), 0);
}

TEST(StreamDeviceWiring, DestroyingEitherSideUnlinks)
{
    unaPtr<TestWaveDevice> provider(unaCreate<TestWaveDevice>(true));
    unaPtr<TestWaveDevice> a(unaCreate<TestWaveDevice>(false));
    unaPtr<TestWaveDevice> b(unaCreate<TestWaveDevice>(false));
    ASSERT_EQ(provider->addConsumer(a.get(), false), 0);
    ASSERT_EQ(provider->addConsumer(b.get(), false), 1);
    // Freeing a consumer removes it from its provider, and b moves up from index 1 to 0, so an
    // index kept from addConsumer can go stale.
    a.reset();
    EXPECT_EQ(provider->getConsumerCount(), 1);
    EXPECT_EQ(provider->getConsumer(0), b.get());
    // The other direction: a dying provider takes itself out of its consumers, which stay usable
    // and hold no pointer to it.
    provider.reset();
    EXPECT_EQ(b->getProviderCount(), 0);
}

TEST(StreamDeviceWiring, AssignStreamOwnership)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // Declared after dev and therefore freed before it, so the device has to let go of the stream
    // before the scope ends.
    unaPtr<unaMemoryStream> kept(unaCreate<unaMemoryStream>(100));
    // With the last argument false the device only borrows the stream. It takes the place of the
    // input stream the device had, and later writes land in it.
    EXPECT_EQ(dev->assignStream(true, kept.get(), false), kept.get());
    EXPECT_EQ(dev->inStream(), kept.get());
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto chunk = bytes(10, 1);
    EXPECT_EQ(dev->write(chunk.data(), 10), 10u);
    EXPECT_EQ(kept->getSize(), 10);
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    // Not owned: releasing it leaves it alive (the unaPtr frees it at the end).
    EXPECT_EQ(dev->assignStream(true, nullptr, false), nullptr);
    EXPECT_EQ(dev->inStream(), nullptr);
    EXPECT_EQ(kept->getSize(), 0); // cleared by the close
}

TEST(StreamDeviceMisc, ErrorTextAndPosition)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    EXPECT_EQ(dev->getErrorText(12), mmErrorText(12));
    // The position is expressed in the destination format, so without one it is 0 rather than an
    // error.
    EXPECT_EQ(dev->getPosition(), 0); // no destination format
    ASSERT_TRUE(dev->setSampling(44100, 16, 2));
    const WAVEFORMATEX dst = pcm(44100, 16, 2);
    ASSERT_TRUE(dev->applyFormat(false, &dst));
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    const auto data = bytes(400, 0);
    ASSERT_EQ(dev->write(data.data(), 400), 400u);
    std::vector<uint8_t> buf(400);
    ASSERT_EQ(dev->readInChunk(buf.data(), 400, nullptr), 400u);
    // Counted in sample frames from the bytes read: 2 channels of 2 bytes make 4 bytes per frame,
    // and 400 / 4 is 100.
    EXPECT_EQ(dev->getPosition(), 100); // 400 bytes of 16-bit stereo
}

} // namespace
