// The wave device base: setSampling, device numbers and back ends, open flags, the wait set,
// the device loop, and the buffer headers.

#include "audio/unaWaveFormat.h"
#include "audio/wave_device_support.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't cut a deadline short or stretch it.
// The cast drops fractions: 9.9 ms counts as 9.
int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One 16-bit mono sample takes 2 bytes, so 44100 samples make 88200 bytes a second. Split over 50
// chunks a second, that gives 1764 bytes a chunk, or 882 samples.
TEST(WaveDevice, SetSamplingGivesTheSystemFormat)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    const WAVEFORMATEX* f = dev->srcFormatExt();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nBlockAlign, 2);
    EXPECT_EQ(f->nAvgBytesPerSec, 88200u);
    EXPECT_EQ(f->nChannels, 1);
    EXPECT_EQ(dev->chunkSize(), 1764u);
    EXPECT_EQ(dev->chunkPerSecond(), 50u);
}

// The side decides which stream exists: an output device is fed through its in stream and has no
// out stream, an input device the other way round. A single depth argument sets both overNumIn and
// overNumOut, even though one of the streams is missing.
TEST(WaveDevice, ConstructionSidesAndDepths)
{
    unaPtr<TestWaveDevice> output(unaCreate<TestWaveDevice>(false, 5u));
    EXPECT_NE(output->inStream(), nullptr);
    EXPECT_EQ(output->outStream(), nullptr);
    EXPECT_EQ(output->overNumIn(), 5u);
    EXPECT_EQ(output->overNumOut(), 5u);
    EXPECT_EQ(output->deviceId(), WAVE_MAPPER);
    EXPECT_EQ(output->waveEngine(), unawe_MME);
    EXPECT_FALSE(output->calcVolume());

    unaPtr<TestWaveDevice> input(unaCreate<TestWaveDevice>(true, 10u));
    EXPECT_EQ(input->inStream(), nullptr);
    EXPECT_NE(input->outStream(), nullptr);
}

TEST(WaveDevice, DeviceIdMarksCapsOnlyWhenItChanges)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    // The flag is cleared first, so that whatever noCaps reports further down can only come from
    // the setDeviceId calls.
    dev->clearNoCaps();
    dev->setDeviceId(WAVE_MAPPER);
    EXPECT_FALSE(dev->noCaps());
    dev->setDeviceId(0);
    EXPECT_TRUE(dev->noCaps());
    EXPECT_EQ(dev->deviceId(), 0u);
}

TEST(WaveDevice, BackEndsWeDoNotHaveAnswerWithCodes)
{
    struct Case {
        uint32_t engine;
        MMRESULT code;
    };
    // The engine is kept as a plain number so that 99 can stand in the same table as the named
    // engines; it has to end in the same code as unawe_ASIO.
    const Case cases[] = {{unawe_DS, MMSYSERR_NOTSUPPORTED}, {unawe_ASIO, MMSYSERR_NODRIVER}, {99, MMSYSERR_NODRIVER}};
    for (const auto& c : cases) {
        unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
        dev->clearNoCaps();
        dev->setWaveEngine(static_cast<unaWaveEngine>(c.engine));
        EXPECT_TRUE(dev->noCaps());
        EXPECT_EQ(dev->open(false, 10002, 0, true), c.code);
        EXPECT_FALSE(dev->isOpen());
        // The refusal has to come before the driver step: doOpen in the test device would succeed,
        // so a call that got that far would hide the engine's own code.
        EXPECT_EQ(dev->doOpenCalls, 0);
    }
}

TEST(WaveDevice, ChangingTheBackEndClosesAnOpenDevice)
{
    // Opened with the loop running, so the switch has to take down a live device. The single
    // doClose shows that it goes through the normal close path, and the last open shows that the
    // object is still usable once the engine is switched back.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    dev->setWaveEngine(unawe_DS);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->doCloseCalls, 1);
    dev->setWaveEngine(unawe_MME);
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
}

TEST(WaveDevice, OpenFlags)
{
    // The first three fields go into the constructor and open. A non-zero given value replaces the
    // computed flags as a whole: the last case sets both mapped and direct, yet neither of their
    // bits is added to 0x1234.
    struct Case {
        bool mapped, direct, query;
        uint32_t given, expected;
    };
    const Case cases[] = {
        {false, false, false, 0, CALLBACK_FUNCTION},
        {true, false, false, 0, CALLBACK_FUNCTION | WAVE_MAPPED},
        {false, true, true, 0, CALLBACK_FUNCTION | WAVE_FORMAT_DIRECT | WAVE_FORMAT_QUERY},
        {true, true, false, 0x1234, 0x1234}, // given flags pass unchanged
    };
    for (const auto& c : cases) {
        unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(false, 0u, false, c.mapped, c.direct));
        EXPECT_EQ(dev->open(c.query, 10002, c.given, false), MMSYSERR_NOERROR);
        EXPECT_EQ(dev->lastOpenFlags, c.expected);
    }
}

// Slot 0 of the wait set holds the device event and slot 1 the source of work. For an output
// device that is the in stream's data event, which belongs to the stream and outlives close. An
// input device has no in stream, so it gets an event of its own, which is gone after close and
// there again after the next open.
TEST(WaveDevice, WaitSetUsesInputStreamEventOrItsOwn)
{
    unaPtr<TestWaveDevice> output(unaCreate<TestWaveDevice>(false));
    ASSERT_EQ(output->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_EQ(output->handleAt(0), output->deviceEvent()->handle());
    EXPECT_EQ(output->handleAt(1), output->inStream()->dataEvent()->handle());
    ASSERT_EQ(output->close(10012), MMSYSERR_NOERROR);
    EXPECT_NE(output->handleAt(1), nullptr); // the stream's event stays

    unaPtr<TestWaveDevice> input(unaCreate<TestWaveDevice>(true));
    ASSERT_EQ(input->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    platform::Event* own = input->handleAt(1);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, input->deviceEvent()->handle());
    ASSERT_EQ(input->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(input->handleAt(1), nullptr);
    ASSERT_EQ(input->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    EXPECT_NE(input->handleAt(1), nullptr);
}

TEST(WaveDeviceLoop, NoLoopWithoutStartDevice)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, false), MMSYSERR_NOERROR);
    // Signals the event a running loop would react to, so zero steps afterwards mean that there is
    // no loop rather than one with nothing to do. The wait interval stays 0 for the same reason.
    dev->deviceEvent()->setState(true);
    platform::sleepMs(100);
    EXPECT_EQ(dev->steps(), 0);
    EXPECT_EQ(dev->status(), unatsStopped);
    EXPECT_EQ(dev->waitInterval(), 0u);
}

// The interval is 1000 ms divided by the chunks per second: 44100 Hz at 16 bits has 50 chunks, so
// 20 ms. Without a format there is no chunk rate to divide by, and the loop falls back to 20 ms.
TEST(WaveDeviceLoop, WaitIntervalFollowsChunksPerSecond)
{
    struct Case {
        uint32_t rate, bits, interval;
    };
    const Case cases[] = {{44100, 16, 20}, {11025, 8, 20}, {11111, 8, 200}, {0, 0, 20}};
    for (const auto& c : cases) {
        unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
        if (c.rate != 0) {
            ASSERT_TRUE(dev->setSampling(c.rate, c.bits, 1));
        } // else: no format, 0 chunks per second
        platform::Event stepped(true, false);
        dev->onStep = [&](WAVEHDR*, bool) { stepped.set(); };
        ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
        // The interval is read only after a first step, because open returns while the loop thread
        // may not have got that far yet.
        ASSERT_TRUE(stepped.wait(10000));
        EXPECT_EQ(dev->waitInterval(), c.interval);
    }
}

TEST(WaveDeviceLoop, EventsAndTimeoutsCallDeviceStep)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    platform::Event signaledStep(false, false), plainStep(false, false);
    std::atomic<bool> sawHeader{false};
    // Runs on the loop thread, hence the atomic flag and the events. The two events keep timeout
    // steps apart from device event steps, so that the frequent timeouts can't pass for a signaled
    // one.
    dev->onStep = [&](WAVEHDR* header, bool signaled) {
        if (header != nullptr)
            sawHeader = true;
        (signaled ? signaledStep : plainStep).set();
    };
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->status(), unatsRunning);
    EXPECT_TRUE(plainStep.wait(10000)); // timeouts step a device that is not real-time

    dev->deviceEvent()->setState(true);
    EXPECT_TRUE(signaledStep.wait(10000));
    EXPECT_FALSE(sawHeader);

    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->status(), unatsStopped);
    // Read after close, when the count must have settled. At 20 ms an interval, a loop still alive
    // would add about five steps during the 100 ms sleep.
    const int after = dev->steps();
    platform::sleepMs(100);
    EXPECT_EQ(dev->steps(), after); // close ended the loop
}

TEST(WaveDeviceLoop, RealTimeDeviceStepsOnlyOnEvents)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    dev->setRealTime(true);
    platform::Event plainStep(false, false);
    dev->onStep = [&](WAVEHDR*, bool signaled) {
        if (!signaled)
            plainStep.set();
    };
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    // At 20 ms an interval, 150 ms covers about seven timeouts.
    EXPECT_FALSE(plainStep.wait(150)); // several timeouts passed without a step
    EXPECT_EQ(dev->steps(), 0);

    const uint8_t data[10] = {};
    // Ten bytes are far less than the 1764-byte chunk, yet they wake the loop, so the in stream's
    // event does not wait for a full chunk. The step arrives with signaled false, since that
    // argument is true for the device event alone; this is why stepsSignaled stays 0.
    ASSERT_EQ(dev->write(data, sizeof data), 10u); // the input stream's event
    EXPECT_TRUE(plainStep.wait(10000));
    EXPECT_EQ(dev->stepsSignaled, 0);
}

TEST(WaveDeviceLoop, ExceptionsInDeviceStepDoNotEndTheLoop)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    dev->throwInStep = true;
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const auto start = Clock::now();
    // Three steps prove the point: the first one throws already, so the later ones can only come
    // from a loop that survived it. The deadline keeps a dead loop from hanging the test.
    while (dev->steps() < 3 && msSince(start) < 10000)
        platform::sleepMs(5);
    EXPECT_GE(dev->steps(), 3);
    EXPECT_EQ(dev->status(), unatsRunning);
    // The device is closed before the counters are compared, as a running loop could add a step
    // between the two reads. They match because deviceStep counts a step before it throws.
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    // Every failed step was dropped and counted by the device's own loop.
    EXPECT_EQ(dev->droppedExceptions(), uint64_t(dev->steps()));
}

TEST(WaveDeviceLoop, FailedWaitSleepsInsteadOfSpinning)
{
    // An input device, so slot 1 is the device's own event and not one that belongs to a stream.
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>(true));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    dev->setHandle(1, nullptr); // an entry gone under the loop
    const int before = dev->steps();
    platform::sleepMs(200);
    // At 20 ms a pass, 200 ms should give about ten steps. Both limits are wide on purpose: one
    // step is enough on a slow machine, while a spinning loop would go far past 100.
    const int during = dev->steps() - before;
    EXPECT_GE(during, 1);   // the loop still serves the device
    EXPECT_LT(during, 100); // about one pass per 20 ms, not a busy loop
}

// --- headers -------------------------------------------------------------------------------------

TEST(WaveDeviceHeaders, NewHeaderCopiesDataAndFreeHeaderClearsTheReference)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    const uint8_t data[4] = {1, 2, 3, 4};
    // The last argument asks for the header to be prepared, which shows in the flag and in
    // prepareCalls. The size lands in dwBufferLength and in dwUser.
    WAVEHDR* h = dev->newHeader(4, data, true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::memcmp(h->lpData, data, 4), 0);
    EXPECT_EQ(h->dwBufferLength, 4u);
    EXPECT_EQ(h->dwUser, 4u);
    EXPECT_EQ(h->dwFlags, WHDR_PREPARED);
    EXPECT_EQ(dev->prepareCalls, 1);

    // Without source data the buffer is zeroed, and with false as the last argument prepareHeader
    // isn't called, so the count stays at 1.
    WAVEHDR* zero = dev->newHeader(8, nullptr, false);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(dev->prepareCalls, 1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(zero->lpData[i], 0);

    WAVEHDR* empty = dev->newHeader(0, nullptr, false);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->lpData, nullptr);

    // freeHeader takes the pointer by reference and sets it to null. A second call on the same
    // variable therefore returns false instead of freeing the block twice.
    EXPECT_TRUE(dev->freeHeader(h));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(dev->unprepareCalls, 1);
    EXPECT_FALSE(dev->freeHeader(h));
    EXPECT_TRUE(dev->freeHeader(zero));
    EXPECT_TRUE(dev->freeHeader(empty));
}

TEST(WaveDeviceHeaders, CloseFreesTheHeaderTable)
{
    unaPtr<TestWaveDevice> dev(unaCreate<TestWaveDevice>());
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    // Headers are put straight into the table, past the device's own bookkeeping. Slots 0 and 198
    // lie far apart, so a sweep that stops at the first empty slot would miss the second one. Both
    // are prepared, hence two unprepare calls.
    dev->setHeader(0, dev->newHeader(16, nullptr, true));
    dev->setHeader(198, dev->newHeader(16, nullptr, true));
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->header(0), nullptr);
    EXPECT_EQ(dev->header(198), nullptr);
    EXPECT_EQ(dev->unprepareCalls, 2);
    EXPECT_EQ(dev->nextHdr(), 0);

    // A closed device with headers frees them on close too.
    dev->setHeader(5, dev->newHeader(16, nullptr, false));
    EXPECT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->header(5), nullptr);

    // And destruction frees whatever is left (checked by the address sanitizer build).
    dev->setHeader(7, dev->newHeader(16, nullptr, false));
}

} // namespace
