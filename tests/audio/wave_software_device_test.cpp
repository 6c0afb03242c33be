// The software device: timer pacing in real-time mode, the loop's own pace otherwise, and the
// software meaning of the header operations.

#include "audio/unaWaveSoftwareDevice.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class TestSoftwareDevice : public unaWaveSoftwareDevice {
public:
    explicit TestSoftwareDevice(bool realTime, bool isIn = false) : unaWaveSoftwareDevice(realTime, isIn, 0) {}

    std::atomic<int> ticks{0};
    std::atomic<int> workSteps{0}; // steps that returned true
    std::atomic<int> idleSteps{0};

    void setNonrealTimeDelay(uint32_t ms) { f_nonrealTimeDelay = ms; }
    using unaWaveDevice::freeHeader;
    using unaWaveDevice::newHeader;
    MMRESULT prepare(WAVEHDR* header) { return prepareHeader(header); }
    MMRESULT queue(WAVEHDR* header) { return queueHeader(header); }
    MMRESULT unprepare(WAVEHDR* header) { return unprepareHeader(header); }

protected:
    void onRealTimer(unaAbstractTimer* sender) override
    {
        ++ticks;
        unaWaveSoftwareDevice::onRealTimer(sender);
    }
    bool deviceStep(WAVEHDR* header, bool signaled) override
    {
        const bool work = unaWaveSoftwareDevice::deviceStep(header, signaled);
        ++(work ? workSteps : idleSteps);
        return work;
    }
};

TEST(WaveSoftwareDevice, TimerIntervalFollowsTheFormat)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(true));
    ASSERT_NE(dev->realTimer(), nullptr);
    EXPECT_TRUE(dev->realTime());
    EXPECT_EQ(dev->realTimer()->interval(), 1000u);
    EXPECT_FALSE(dev->realTimer()->isRunning());
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    EXPECT_EQ(dev->realTimer()->interval(), 20u);
    ASSERT_TRUE(dev->setSampling(11111, 8, 1)); // 5 chunks per second
    EXPECT_EQ(dev->realTimer()->interval(), 200u);
    EXPECT_EQ(dev->nonrealTimeDelay(), 0u);
}

TEST(WaveSoftwareDevice, RealTimeSwitchMakesOrFreesTheTimer)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(false));
    EXPECT_EQ(dev->realTimer(), nullptr);
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    dev->setRealTime(true);
    ASSERT_NE(dev->realTimer(), nullptr);
    EXPECT_EQ(dev->realTimer()->interval(), 20u);
    dev->setRealTime(false);
    EXPECT_EQ(dev->realTimer(), nullptr);
}

TEST(WaveSoftwareDevice, OpenSetsHandleAndRunsTheTimer)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(true));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    EXPECT_TRUE(dev->isOpen());
    EXPECT_EQ(dev->handle(), 1u);
    EXPECT_TRUE(dev->realTimer()->isRunning());
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_FALSE(dev->isOpen());
    EXPECT_FALSE(dev->realTimer()->isRunning());
    EXPECT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR); // and again
    EXPECT_TRUE(dev->realTimer()->isRunning());
}

TEST(WaveSoftwareDevice, EveryTickGetsOneWorkingStep)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(true));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const auto start = Clock::now();
    while (dev->workSteps < 5 && msSince(start) < 10000)
        platform::sleepMs(10);
    ASSERT_EQ(dev->close(10012), MMSYSERR_NOERROR);
    EXPECT_GE(dev->workSteps, 5);
    EXPECT_LE(dev->workSteps, dev->ticks);     // never more work than ticks
    EXPECT_GE(dev->workSteps, dev->ticks / 2); // only ticks during the close go unserved
    const int ticks = dev->ticks;
    platform::sleepMs(60);
    EXPECT_EQ(dev->ticks, ticks); // the closed device's timer is stopped
}

TEST(WaveSoftwareDevice, NonRealTimeWithoutDelayStepsAtOnce)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(false));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    const auto start = Clock::now();
    while (dev->workSteps < 50 && msSince(start) < 10000)
        platform::sleepMs(5);
    // Fifty steps could not come from 20 ms timeouts in this time.
    EXPECT_GE(dev->workSteps, 50);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(dev->ticks, 0);
}

TEST(WaveSoftwareDevice, NonRealTimeDelayWaitsForInput)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(false));
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    dev->setNonrealTimeDelay(50);
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    platform::sleepMs(300);
    const int steps = dev->workSteps;
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 300 / 50 + 4); // each step waited for input
}

TEST(WaveSoftwareDevice, HeadersHaveSoftwareMeanings)
{
    unaPtr<TestSoftwareDevice> dev(unaCreate<TestSoftwareDevice>(true));
    // Preparing marks a header prepared and clears a done flag left from its last use; other
    // flags stay.
    WAVEHDR* h = dev->newHeader(16, nullptr, false);
    ASSERT_NE(h, nullptr);
    h->dwFlags = WHDR_DONE | WHDR_INQUEUE;
    EXPECT_EQ(dev->prepare(h), MMSYSERR_NOERROR);
    EXPECT_EQ(h->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    // A header made prepared; queuing accepts it and changes nothing; unpreparing clears the flag.
    WAVEHDR* p = dev->newHeader(16, nullptr, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dwFlags, WHDR_PREPARED);
    EXPECT_EQ(dev->queue(p), MMSYSERR_NOERROR);
    EXPECT_EQ(p->dwFlags, WHDR_PREPARED);
    EXPECT_EQ(dev->unprepare(p), MMSYSERR_NOERROR);
    EXPECT_EQ(p->dwFlags, 0u);
    // Null headers are accepted and ignored.
    EXPECT_EQ(dev->prepare(nullptr), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->unprepare(nullptr), MMSYSERR_NOERROR);
    EXPECT_TRUE(dev->freeHeader(h));
    EXPECT_TRUE(dev->freeHeader(p));
}

TEST(WaveSoftwareDevice, DestroyingAnOpenDeviceStopsEverything)
{
    auto* dev = unaCreate<TestSoftwareDevice>(true);
    ASSERT_TRUE(dev->setSampling(44100, 16, 1));
    ASSERT_EQ(dev->open(false, 10002, 0, true), MMSYSERR_NOERROR);
    platform::sleepMs(50);
    unaFree(dev); // closes, stops and frees the timer, stops the loop
}

} // namespace
