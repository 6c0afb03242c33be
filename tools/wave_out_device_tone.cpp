// Real-sound check of the output device: plays a tone through unaWaveOutDevice the way the
// program does, measures a recording of it, and checks that a sound server dying under it does
// not take the program down.
//
//   wave_out_device_tone list                                  # the output list as the program shows it
//   wave_out_device_tone play [--seconds S] [--freq HZ]        # S s (3) of a HZ (1000) sine
//   wave_out_device_tone analyse FILE.wav [--seconds S] [--freq HZ]
//   wave_out_device_tone survive [--seconds S] [--server-gone | --server-stopped]  # see below
//
// The chain is the program's: the output device is the only consumer of a real-time mixer with
// one channel stream; the output's chunk-done notifications feed a ToneSynth through feedChannel,
// exactly as the main window feeds its channels. All play on the wave mapper.
//
// play: a short silent open and close first (the first stream of a fresh server can lose its
// end), then the tone. The channel's stream takes S s of chunks and refuses the rest, so the tone
// has a known length; around it the mixer plays silence. Prints the time from open to the first
// sound (PortAudio's estimate of when the first frame that is not silence reaches the listener;
// at most 0.5 s), the bytes the output dropped after the tone started (none), and the mixer's
// silent chunks inside the tone (none). The recording is made by the caller
// (scripts/realsound-test).
//
// analyse: the tone's dominant frequency must be HZ +- 2, it must be at most one chunk shorter
// than S, and no quiet run inside it may be longer than 2 ms (tools/ToneAnalysis.h).
//
// survive: plays a tone until SIGUSR1 (the caller kills or stalls the sound server meanwhile).
// After a stall (neither option) it counts the buffers played in the 2 s that follow: at least
// half of them must come back without a new open. With --server-stopped the server still stands
// still when SIGUSR1 comes, long after the output began to start its stream again or gave it up.
// Then it closes the output and the mixer and prints how long that took; with --server-gone it
// opens once more, which must be refused with the program's error text. Then it waits for SIGUSR2
// (the server is back) and opens, plays 1.5 s and closes again. It fails when the tone does not
// play on after a stall, a close takes longer than the program's close timeout, or the second
// open does not play.
//
// Exit codes: 0 pass, 1 the check fails, 2 the tool could not do its work.

#include "audio/ChannelFeed.h"
#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/unaMemoryStream.h"
#include "platform/waveout/PortAudioWaveOut.h"
#include "platform/waveout/WaveOut.h"
#include "tools/ToneAnalysis.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t rateHz = 44100;
constexpr uint32_t chunkBytes = 1764; // 20 ms
constexpr int32_t openTimeoutMs = 10002;
constexpr int32_t closeTimeoutMs = 10012;
constexpr double frequencyToleranceHz = 2.0;
constexpr double firstSoundLimitS = 0.5;
constexpr auto playsOnWindow = 2s; // survive: how long the tone is counted after a stall

struct Options {
    std::string mode;
    std::string file;
    double seconds = 3.0;
    double freqHz = 1000.0;
    bool serverGone = false;    // survive: the server is gone (not back) when SIGUSR1 comes
    bool serverStopped = false; // survive: the server stands still (not back) when SIGUSR1 comes
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string utf8Name(const char16_t* name)
{
    std::string out;
    for (const char16_t* c = name; *c; ++c) {
        if (*c < 0x80) {
            out.push_back(char(*c));
        } else if (*c < 0x800) {
            out.push_back(char(0xC0 | (*c >> 6)));
            out.push_back(char(0x80 | (*c & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (*c >> 12)));
            out.push_back(char(0x80 | ((*c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (*c & 0x3F)));
        }
    }
    return out;
}

/// A channel stream that takes a fixed number of bytes in all and refuses every write after.
class LimitedStream : public unaMemoryStream {
public:
    explicit LimitedStream(int64_t limitBytes) : unaMemoryStream(100), limit_(limitBytes) {}
    bool allTaken() const { return taken_.load() >= limit_; }

protected:
    int32_t doWrite(const void* buf, int32_t size) override
    {
        if (taken_.load() + size > limit_)
            return 0;
        const int32_t n = unaMemoryStream::doWrite(buf, size);
        taken_ += n;
        return n;
    }

private:
    const int64_t limit_;
    std::atomic<int64_t> taken_{0};
};

/// The program's chain with one channel: the output device on the mapper, the mixer, the
/// channel's stream and its synthesis (none: the channel stays silent).
class Chain {
public:
    /// Takes the stream (the mixer owns it from here on).
    Chain(LimitedStream* stream, bool withTone, double freqHz) : stream_(stream)
    {
        out_.reset(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
        out_->setSampling(rateHz, 16, 1);
        mixer_.reset(unaCreate<unaWaveMixerDevice>(true, false, 10u));
        mixer_->setSampling(rateHz, 16, 1);
        mixer_->addConsumer(out_.get(), true);
        stream->setMaxSize(static_cast<int32_t>(10 * chunkBytes));
        if (mixer_->addStream(stream) == nullptr)
            unaFree(stream);
        if (withTone) {
            synth_ = std::make_unique<ToneSynth>(chunkBytes, stream, nullptr);
            synth_->setStep(360.0 * freqHz / rateHz);
            // Full amplitude from the first sample: the usual ramp from 0 would blur the onset.
            synth_->f_newVolume = 16000;
            synth_->f_volume = 16000;
            feeding_ = true;
        }
        out_->setOnAfterChunkDone([this](unaMsAcmStreamDevice*, const void*, uint32_t) {
            ++doneCount_;
            if (feeding_.load())
                feedChannel(*synth_, nullptr);
        });
        mixer_->setOnDataAvailable([this](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            const auto* x = static_cast<const int16_t*>(data);
            bool silent = true;
            for (uint32_t i = 0; i < size / 2 && silent; ++i)
                silent = x[i] == 0;
            if (silent) {
                if (toneChunks_.load() > 0)
                    ++silentSinceTone_;
                return;
            }
            if (toneChunks_++ == 0) {
                droppedAtStart_ = out_->inOverloadTotal();
                firstToneMixedNs_ = nowNs();
            }
            silentInside_ += silentSinceTone_.exchange(0);
        });
    }

    /// Opens the output and the mixer; prints the program's error text when the output refuses.
    bool open()
    {
        openAtNs_ = nowNs();
        const MMRESULT r = out_->open(false, openTimeoutMs, 0, true);
        if (r != MMSYSERR_NOERROR) {
            std::printf("Error while opening waveOut device: \r\n%s\n", unaWaveOutDevice::getErrorText(r).c_str());
            return false;
        }
        mixer_->open(false, openTimeoutMs, 0, true);
        return true;
    }

    /// Closes the mixer and the output; the time it took, or -1 when the output's close failed.
    int64_t close()
    {
        feeding_ = false;
        // The back-end's figures, while it is there.
        if (const auto* pa = dynamic_cast<const platform::PortAudioWaveOut*>(out_->waveOutHandle())) {
            deviceRateHz_ = pa->deviceRateHz();
            latencyS_ = pa->outputLatencyS();
            const int64_t at = pa->firstSoundAtNs();
            firstSoundS_ = at > 0 ? double(at - openAtNs_) / 1e9 : -1.0;
        }
        const Clock::time_point start = Clock::now();
        mixer_->close(closeTimeoutMs);
        const MMRESULT r = out_->close(closeTimeoutMs);
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return r == MMSYSERR_NOERROR ? ms : -1;
    }

    void stopFeeding() { feeding_ = false; }
    bool toneOver() const { return stream_->allTaken() && stream_->getAvailableSize() == 0; }
    uint32_t doneCount() const { return doneCount_.load(); }
    uint32_t toneChunks() const { return toneChunks_.load(); }
    uint32_t silentInside() const { return silentInside_.load(); }
    int64_t droppedAfterStart() const
    {
        return toneChunks_.load() > 0 ? out_->inOverloadTotal() - droppedAtStart_.load() : 0;
    }
    /// Open to the first sound, in seconds, as the PortAudio back-end estimated it (-1: no
    /// sound, or not on PortAudio); known after close.
    double firstSoundS() const { return firstSoundS_; }
    /// The rate the device played at (0 when not on PortAudio); known after close.
    uint32_t deviceRateHz() const { return deviceRateHz_; }
    /// The device latency PortAudio reported (0 when not on PortAudio); known after close.
    double latencyS() const { return latencyS_; }
    /// Open to the mixer's first chunk of the tone, in seconds.
    double firstToneMixedS() const { return double(firstToneMixedNs_.load() - openAtNs_) / 1e9; }

private:
    unaPtr<unaWaveOutDevice> out_;
    unaPtr<unaWaveMixerDevice> mixer_;
    LimitedStream* stream_;
    std::unique_ptr<ToneSynth> synth_;
    std::atomic<bool> feeding_{false};
    std::atomic<uint32_t> doneCount_{0};
    std::atomic<uint32_t> toneChunks_{0};
    std::atomic<uint32_t> silentSinceTone_{0};
    std::atomic<uint32_t> silentInside_{0};
    std::atomic<int64_t> droppedAtStart_{0};
    int64_t openAtNs_ = 0;
    double firstSoundS_ = -1.0;
    double latencyS_ = 0;
    std::atomic<int64_t> firstToneMixedNs_{0};
    uint32_t deviceRateHz_ = 0;
};

bool mapperIsReal()
{
    if (platform::waveOutGetMapperTarget() != platform::waveOutGetSilentDeviceId())
        return true;
    std::fprintf(stderr, "wave_out_device_tone: the wave mapper is the silent device: PortAudio found no output. "
                         "Start a server with scripts/sound-server.sh and export what it prints; VELMORA_AUDIO "
                         "must not be \"silent\".\n");
    return false;
}

int list()
{
    WAVEOUTCAPS caps{};
    unaWaveOutDevice::getCaps(WAVE_MAPPER, caps);
    std::printf("%s -> %u\n", utf8Name(caps.szPname).c_str(), platform::waveOutGetMapperTarget());
    for (uint32_t id = 0; id < unaWaveOutDevice::getDeviceCount(); ++id) {
        unaWaveOutDevice::getCaps(id, caps);
        std::printf("%u %s\n", id, utf8Name(caps.szPname).c_str());
    }
    return 0;
}

int play(const Options& o)
{
    if (!mapperIsReal())
        return 2;
    WAVEOUTCAPS caps{};
    unaWaveOutDevice::getCaps(platform::waveOutGetMapperTarget(), caps);
    std::printf("mapper plays on device %u \"%s\"\n", platform::waveOutGetMapperTarget(),
                utf8Name(caps.szPname).c_str());

    // Warm-up: a short silent stream of its own (an empty channel: the mixer plays silence).
    {
        Chain warmUp(unaCreate<LimitedStream>(0), false, o.freqHz);
        if (!warmUp.open())
            return 2;
        std::this_thread::sleep_for(1s);
        warmUp.close();
    }
    std::this_thread::sleep_for(200ms);

    const int64_t chunks = std::lround(o.seconds * 50.0);
    Chain chain(unaCreate<LimitedStream>(chunks * chunkBytes), true, o.freqHz);
    if (!chain.open())
        return 2;
    const Clock::time_point start = Clock::now();
    bool finished = true;
    while (!chain.toneOver()) {
        if (Clock::now() - start > 30s) {
            std::fprintf(stderr, "wave_out_device_tone: the tone did not finish within 30 s (%u buffers played)\n",
                         chain.doneCount());
            finished = false;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    chain.stopFeeding();
    // Done means handed to the sound system: let the last buffers reach the sink, with silence
    // behind them so that the output never runs dry and repeats a tone chunk.
    std::this_thread::sleep_for(600ms);
    const int64_t closeMs = chain.close();

    const double firstSound = chain.firstSoundS();
    std::printf("device: %u Hz, latency %.3f s\n", chain.deviceRateHz(), chain.latencyS());
    std::printf("open to first sound: %.3f s (the mixer's first tone chunk after %.3f s)\n", firstSound,
                chain.firstToneMixedS());
    std::printf("played %u buffers; the output dropped %lld bytes after the tone started\n", chain.doneCount(),
                static_cast<long long>(chain.droppedAfterStart()));
    std::printf("mixer: %u tone chunks, %u silent chunks inside the tone\n", chain.toneChunks(), chain.silentInside());
    std::printf("close: %lld ms\n", static_cast<long long>(closeMs));
    if (!finished || closeMs < 0)
        return 2;
    const bool ok = firstSound >= 0 && firstSound <= firstSoundLimitS && chain.droppedAfterStart() == 0 &&
                    chain.silentInside() == 0;
    if (!ok)
        std::printf("FAIL: the first sound came later than %.1f s, or the chain dropped or left out chunks\n",
                    firstSoundLimitS);
    return ok ? 0 : 1;
}

/// Waits for sig (blocked in every thread) up to timeout; false on timeout.
bool waitForSignal(int sig, std::chrono::seconds timeout)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    const timespec ts{static_cast<time_t>(timeout.count()), 0};
    return sigtimedwait(&set, nullptr, &ts) == sig;
}

int survive(const Options& o)
{
    if (!mapperIsReal())
        return 2;
    bool ok = true;
    {
        Chain chain(unaCreate<LimitedStream>(int64_t(1) << 40), true, o.freqHz);
        if (!chain.open())
            return 2;
        std::printf("playing\n");
        std::fflush(stdout);
        if (!waitForSignal(SIGUSR1, 120s))
            std::printf("no SIGUSR1 within 120 s; closing anyway\n");
        if (!o.serverGone && !o.serverStopped) {
            // The server stood still and goes on: so must the tone, without a new open.
            const uint32_t before = chain.doneCount();
            std::this_thread::sleep_for(playsOnWindow);
            const uint32_t after = chain.doneCount() - before;
            const auto expected = uint32_t(std::chrono::duration<double>(playsOnWindow).count() * 50.0 * 0.5);
            std::printf("plays on: %u buffers in the %.1f s after the stall (at least %u expected)\n", after,
                        std::chrono::duration<double>(playsOnWindow).count(), expected);
            ok = after >= expected;
        }
        const uint32_t played = chain.doneCount();
        const int64_t ms = chain.close();
        std::printf("close: %lld ms after %u buffers played\n", static_cast<long long>(ms), played);
        ok = ok && ms >= 0 && ms <= closeTimeoutMs;
    }
    if (o.serverGone) {
        // The user opens again while the server is still gone: the error box tells why.
        Chain gone(unaCreate<LimitedStream>(0), false, o.freqHz);
        const Clock::time_point start = Clock::now();
        const bool opened = gone.open();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (opened)
            gone.close();
        std::printf("open while the server is gone: %s after %lld ms\n", opened ? "opened" : "refused",
                    static_cast<long long>(ms));
        ok = ok && !opened;
    }
    std::fflush(stdout);
    if (!waitForSignal(SIGUSR2, 120s)) {
        std::printf("no SIGUSR2 within 120 s\n");
        return 2;
    }
    Chain again(unaCreate<LimitedStream>(int64_t(1) << 40), true, o.freqHz);
    if (!again.open()) {
        std::printf("reopen: failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::lround(o.seconds * 1000.0)));
    const uint32_t played = again.doneCount();
    const int64_t ms = again.close();
    // Most of the buffers of the time played, less the start cushion and a server's latency.
    const uint32_t expected = uint32_t(o.seconds * 50.0 * 0.7);
    std::printf("reopen: %u buffers played in %.1f s (at least %u expected); close: %lld ms\n", played, o.seconds,
                expected, static_cast<long long>(ms));
    ok = ok && played >= expected && ms >= 0 && ms <= closeTimeoutMs;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

int analyse(const Options& o)
{
    tone_analysis::Recording rec;
    std::string error;
    if (!tone_analysis::readWav16(o.file, rec, error)) {
        std::fprintf(stderr, "wave_out_device_tone: %s\n", error.c_str());
        return 2;
    }
    const tone_analysis::ToneReport r = tone_analysis::analyseTone(rec.samples, rec.rateHz);
    std::printf("recording: %.3f s at %u Hz\n", double(rec.samples.size()) / rec.rateHz, rec.rateHz);
    const bool pass = tone_analysis::judgeTone(r, o.seconds, o.freqHz, frequencyToleranceHz);
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: wave_out_device_tone list\n"
                         "       wave_out_device_tone play [--seconds S] [--freq HZ]\n"
                         "       wave_out_device_tone analyse FILE.wav [--seconds S] [--freq HZ]\n"
                         "       wave_out_device_tone survive [--seconds S] [--server-gone | --server-stopped]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // survive waits for these in the main thread; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Options o;
    int i = 1;
    if (i >= argc)
        return usage();
    o.mode = argv[i++];
    if (o.mode == "analyse") {
        if (i >= argc)
            return usage();
        o.file = argv[i++];
    } else if (o.mode != "play" && o.mode != "survive" && o.mode != "list") {
        return usage();
    }
    if (o.mode == "survive")
        o.seconds = 1.5;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--server-gone" || a == "--server-stopped") {
            (a == "--server-gone" ? o.serverGone : o.serverStopped) = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const double v = std::atof(argv[++i]);
        if (a == "--seconds" && v > 0.5)
            o.seconds = v;
        else if (a == "--freq" && v > 0)
            o.freqHz = v;
        else
            return usage();
    }
    if (o.mode == "list")
        return list();
    if (o.mode == "survive")
        return survive(o);
    return o.mode == "play" ? play(o) : analyse(o);
}
