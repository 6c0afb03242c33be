// The PortAudio back-end's restart of a stream that falls silent, on a real output (a private
// server of scripts/sound-server.sh; the case skips without one). Under load a PulseAudio route
// stopped asking for frames for seconds, and PortAudio's start of the stream again gave up after
// its one second: its thread had not got the device going in time. Such a stream cannot be
// stopped or closed any more (PortAudio would join its thread a second time); the output must
// play on, on a new stream.
//
// This program stands in for two of ALSA's functions, so the device can be made to stop asking
// and its next start to be slow, the way the loaded server was.

#include "platform/waveout/WaveOut.h"
#include "tests/platform/wave_out_support.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace platform;
using namespace waveout_test;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_deviceDeaf{false}; // the device never says it wants frames
std::atomic<int> g_slowPrepares{0};    // preparations of the device yet to take 1.5 s
std::mutex g_restartMutex;
std::condition_variable g_restarted; // the device was prepared again after it fell deaf

template <typename F> F realAlsa(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int snd_pcm_poll_descriptors_revents(snd_pcm_t* pcm, struct pollfd* fds, unsigned int nfds, unsigned short* revents)
{
    static const auto real = realAlsa<int (*)(snd_pcm_t*, struct pollfd*, unsigned int, unsigned short*)>(
        "snd_pcm_poll_descriptors_revents");
    const int result = real(pcm, fds, nfds, revents);
    if (g_deviceDeaf.load() && result == 0) {
        std::this_thread::sleep_for(10ms); // PortAudio polls again at once: not a busy loop
        *revents = 0;
    }
    return result;
}

int snd_pcm_prepare(snd_pcm_t* pcm)
{
    static const auto real = realAlsa<int (*)(snd_pcm_t*)>("snd_pcm_prepare");
    // The start of the stream again: the device answers once more, slowly.
    {
        std::lock_guard lock(g_restartMutex);
        g_deviceDeaf.store(false);
    }
    g_restarted.notify_all();
    if (g_slowPrepares.load() > 0) {
        g_slowPrepares.fetch_sub(1);
        std::this_thread::sleep_for(1500ms);
    }
    return real(pcm);
}

} // extern "C"

namespace {

constexpr uint32_t ChunkBytes = 1764; // 20 ms

TEST(PortAudioWaveOutRestart, AStreamWhoseStartAgainTimesOutPlaysOnOnANewStreamAndCloses)
{
    if (silentForced())
        GTEST_SKIP() << "VELMORA_AUDIO=silent: PortAudio is switched off in this run";
    const uint32_t device = playableDevice();
    if (device == ~0u)
        GTEST_SKIP() << NoDevice;
    Recorder recorder;
    HWAVEOUT handle = nullptr;
    const WAVEFORMATEX f = pcmFormat();
    ASSERT_EQ(waveOutOpen(&handle, device, &f, &Recorder::callback, reinterpret_cast<uintptr_t>(&recorder),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    HeaderSet set(500, ChunkBytes); // 10 s, more than the test takes to play on
    for (WAVEHDR& h : set.headers) {
        ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(handle, &h), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(recorder.waitForDone(10, 5s));

    g_slowPrepares.store(1);
    g_deviceDeaf.store(true);
    const auto deafAt = std::chrono::steady_clock::now();
    // 3 s of silence, the start that times out, and a new stream: then it plays on.
    const uint32_t before = recorder.doneCount();
    {
        std::unique_lock lock(g_restartMutex);
        ASSERT_TRUE(g_restarted.wait_for(lock, 10s, [] { return !g_deviceDeaf.load(); }))
            << "the stream was not started again within 10 s of silence";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - deafAt, 2500ms) << "started again before the silence was long";
    const uint32_t atRestart = recorder.doneCount();
    EXPECT_LE(atRestart - before, 15u) << "the device asked for nothing while it was deaf";
    EXPECT_TRUE(recorder.waitForDone(atRestart + 50, 8s))
        << "only " << recorder.doneCount() - atRestart << " buffers came back after the restart";
    EXPECT_EQ(g_slowPrepares.load(), 0);

    // Close, with the stream whose start timed out left behind; the queue came back in order.
    EXPECT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
    expectInOrder(recorder.done(), set);
}

} // namespace
