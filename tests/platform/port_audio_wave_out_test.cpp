// The wave-out service's PortAudio back-end: the device list it builds and, where a real output
// exists (a sound card, or the null sink of scripts/pulse-null.sh), the queue on that output.

#include "platform/AudioThreadPriority.h"
#include "platform/waveout/PortAudioWaveOut.h"
#include "platform/waveout/WaveOut.h"
#include "tests/platform/wave_out_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// PulseAudio's client libraries are not instrumented: their own atomics and shared-memory rings
// are invisible to ThreadSanitizer, which then reports the memory calls they make (free, memcpy,
// recvmsg) as races between their threads. Those calls are ignored; everything of ours, the
// PortAudio callback included, is still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libpulse.so\n"
           "called_from_lib:libpulsecommon\n";
}
#endif

using namespace platform;
using namespace waveout_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t ChunkBytes = 1764;

// Runs first in a fresh process (ctest runs every case on its own): the probing of the audio
// libraries on a machine without sound must not reach the terminal.
TEST(PortAudioWaveOutDevices, ListingTheDevicesPrintsNothingOnStderr)
{
    char path[] = "/tmp/waveout_stderr_XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(capture, 2);
    const uint32_t count = waveOutGetNumDevs();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const off_t printed = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    EXPECT_GE(count, 1u);
    EXPECT_EQ(printed, 0) << "bytes that reached stderr while listing the devices";
    // stderr works again afterwards.
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST(PortAudioWaveOutDevices, EveryOutputHasAClearUniqueNameAndTheSilentDeviceIsLast)
{
    const uint32_t count = waveOutGetNumDevs();
    ASSERT_GE(count, 1u);
    const uint32_t silent = waveOutGetSilentDeviceId();
    EXPECT_EQ(silent, count - 1);
    if (silentForced()) {
        EXPECT_EQ(count, 1u) << "VELMORA_AUDIO=silent leaves PortAudio out";
    } else {
        EXPECT_EQ(count, PortAudioWaveOut::outputDevices().size() + 1);
    }

    std::set<std::u16string> names;
    for (uint32_t id = 0; id < count; ++id) {
        WAVEOUTCAPS caps;
        std::memset(&caps, 0xAB, sizeof caps);
        ASSERT_EQ(waveOutGetDevCaps(id, &caps), MMSYSERR_NOERROR) << id;
        const std::u16string name(caps.szPname, std::char_traits<char16_t>::length(caps.szPname));
        EXPECT_FALSE(name.empty()) << id;
        EXPECT_LE(name.size(), 31u) << id;
        EXPECT_NE(name.front(), u' ') << id;
        EXPECT_NE(name.back(), u' ') << id;
        for (char16_t c : name)
            EXPECT_GE(c, 0x20) << "control character in the name of " << id;
        EXPECT_GE(caps.wChannels, 1) << id;
        EXPECT_TRUE(names.insert(name).second) << "name given twice: id " << id;
        // Each output says which host API it goes through ("ALSA: pulse", "JACK: system").
        if (id < silent) {
            const PortAudioOutputInfo& info = PortAudioWaveOut::outputDevices()[id];
            std::u16string prefix;
            for (char c : info.hostApi + ": ")
                prefix.push_back(char16_t(c));
            EXPECT_EQ(name.substr(0, prefix.size()), prefix) << id;
        }
    }
    WAVEOUTCAPS caps;
    ASSERT_EQ(waveOutGetDevCaps(silent, &caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), u"Stumm (keine Tonausgabe)");
    EXPECT_EQ(waveOutGetDevCaps(count, &caps), MMSYSERR_BADDEVICEID);

    // The mapper has a name of its own and stands for PortAudio's default output.
    ASSERT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps), MMSYSERR_NOERROR);
    EXPECT_EQ(names.count(std::u16string(caps.szPname)), 0u);
    const uint32_t target = waveOutGetMapperTarget();
    ASSERT_LT(target, count);
    if (silentForced())
        return;
    int defaultIndex = -1;
    for (size_t i = 0; i < PortAudioWaveOut::outputDevices().size(); ++i)
        if (PortAudioWaveOut::outputDevices()[i].isDefault)
            defaultIndex = int(i);
    EXPECT_EQ(target, defaultIndex >= 0 ? uint32_t(defaultIndex) : silent);
    if (count == 1)
        GTEST_SKIP() << NoDevice;
}

class PortAudioWaveOutPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (silentForced())
            GTEST_SKIP() << "VELMORA_AUDIO=silent: PortAudio is switched off in this run";
        device = playableDevice();
        if (device == ~0u)
            GTEST_SKIP() << NoDevice;
        const WAVEFORMATEX f = pcmFormat();
        ASSERT_EQ(waveOutOpen(&handle, device, &f, &Recorder::callback, reinterpret_cast<uintptr_t>(&recorder),
                              CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }

    void TearDown() override
    {
        if (handle) {
            EXPECT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
            EXPECT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
        }
    }

    void prepareAndWrite(HeaderSet& set)
    {
        for (WAVEHDR& h : set.headers) {
            ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(handle, &h), MMSYSERR_NOERROR);
        }
    }

    uint64_t position() { return playedSamples(handle); }

    uint32_t device = ~0u;
    HWAVEOUT handle = nullptr;
    Recorder recorder;
};

TEST_F(PortAudioWaveOutPlayback, QueuedBuffersAllComeBackInOrderAndThePositionCountsThem)
{
    HeaderSet set(20, ChunkBytes);
    const auto start = std::chrono::steady_clock::now();
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(20, 10s));
    expectInOrder(recorder.done(), set);
    for (const WAVEHDR& h : set.headers)
        EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(position(), 20u * 882);
    // 400 ms of sound cannot be taken much faster than it plays: the device buffer is short.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(PortAudioWaveOutPlayback, PauseHoldsTheQueueRestartPlaysOnAndResetReturnsTheRest)
{
    HeaderSet set(6, ChunkBytes);
    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR);
    prepareAndWrite(set);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.doneCount(), 0u) << "nothing is taken while paused";
    EXPECT_EQ(position(), 0u);

    ASSERT_EQ(waveOutRestart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(2, 5s));
    ASSERT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
    expectInOrder(recorder.done(), set);
    EXPECT_EQ(position(), 0u);

    // The stream plays on after the reset.
    HeaderSet more(2, ChunkBytes);
    prepareAndWrite(more);
    ASSERT_TRUE(recorder.waitForDone(8, 5s));
    EXPECT_EQ(recorder.done()[7].header, &more.headers[1]);
}

TEST_F(PortAudioWaveOutPlayback, FormatsTheDeviceRefusesGiveBadFormat)
{
    WAVEFORMATEX adpcm = pcmFormat();
    adpcm.wFormatTag = 2;
    EXPECT_EQ(waveOutOpen(nullptr, device, &adpcm, nullptr, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    const WAVEFORMATEX stereo = pcmFormat(48000, 16, 2);
    EXPECT_EQ(waveOutOpen(nullptr, device, &stereo, nullptr, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
}

// Below about 0.1 s a server's period plus the scheduling of a busy machine breaks the sound
// (PipeWire's quantum alone is 21 ms); the device's own low default is not taken.
TEST_F(PortAudioWaveOutPlayback, TheDeviceBufferHoldsAtLeastATenthOfASecond)
{
    const auto* stream = dynamic_cast<const PortAudioWaveOut*>(handle);
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(stream->outputLatencyS(), 0.09) << "PortAudio's reported latency";
    EXPECT_LT(stream->outputLatencyS(), 1.0);
    EXPECT_GE(stream->deviceRateHz(), 8000u);
    EXPECT_FALSE(stream->isDead());
}

// PortAudio's callback thread moves the buffers into the device on time, and on the pulse route the
// PulseAudio client's I/O thread carries them on: both run with real-time scheduling where the
// process may have it (the watchdog raises them once PortAudio has called back).
TEST_F(PortAudioWaveOutPlayback, TheCallbackThreadRunsRealTimeWherePermitted)
{
    HeaderSet set(10, ChunkBytes);
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(10, 10s));
    int policy = -1;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (policy < 0 && std::chrono::steady_clock::now() < deadline) {
        policy = schedulingPolicyOfThread("velmora-pa");
        if (policy < 0)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(policy, 0) << "the callback thread was not named by the watchdog";
    sched_param param{};
    param.sched_priority = 1;
    const bool permitted = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    if (permitted) {
        param.sched_priority = 0;
        sched_setscheduler(0, SCHED_OTHER, &param);
    }
    if (!permitted)
        GTEST_SKIP() << "this process may not use real-time scheduling";
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << "policy " << policy;
    // On the pulse route the PulseAudio client's I/O thread carries the buffers on: raised too.
    const int io = schedulingPolicyOfThread("threaded-ml");
    if (io >= 0) {
        EXPECT_TRUE(io == SCHED_FIFO || io == SCHED_RR) << "threaded-ml policy " << io;
    }
}

// Holds up the thread the signal lands on, as a machine that stalls holds up PortAudio's thread.
void standStill(int)
{
    const timespec pause{0, 300'000'000};
    nanosleep(&pause, nullptr);
}

// Whether ALSA's default output goes to PipeWire's pulse server, which tells the pulse plugin of no
// underflow: there the plugin plays on and PortAudio flags nothing.
bool pulseServerIsPipeWire()
{
    FILE* info = popen("pactl info 2>/dev/null", "r");
    if (!info)
        return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, info))
        text += buffer;
    pclose(info);
    return text.find("on PipeWire") != std::string::npos;
}

// A callback thread that stands still for 300 ms, longer than the device buffer (about 0.1 s),
// lets the device run dry: PortAudio flags the next callback, and the output counts it.
TEST_F(PortAudioWaveOutPlayback, TheSoundSystemRunningDryIsCountedAsAnUnderrun)
{
    HeaderSet set(40, ChunkBytes);
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(5, 10s));
    uint64_t before = ~0ull;
    ASSERT_EQ(waveOutGetUnderruns(handle, &before), MMSYSERR_NOERROR);
    EXPECT_EQ(before, 0u) << "underruns counted while the queue was full";
    std::vector<pid_t> callbackThread;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((callbackThread = threadsNamed("velmora-pa")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(callbackThread.empty()) << "the callback thread was not named by the watchdog";
    struct sigaction stand {
    }, saved{};
    stand.sa_handler = &standStill;
    ASSERT_EQ(sigaction(SIGUSR2, &stand, &saved), 0);
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), callbackThread[0], SIGUSR2), 0);
    const bool allDone = recorder.waitForDone(40, 10s);
    sigaction(SIGUSR2, &saved, nullptr);
    ASSERT_TRUE(allDone);
    uint64_t after = 0;
    ASSERT_EQ(waveOutGetUnderruns(handle, &after), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutGetUnderruns(nullptr, &after), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutGetUnderruns(handle, nullptr), MMSYSERR_INVALPARAM);
    if (pulseServerIsPipeWire())
        GTEST_SKIP() << "PipeWire's pulse server reports no underflow to this route (" << after << " counted)";
    EXPECT_GE(after, 1u);
}

} // namespace
