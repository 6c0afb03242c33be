// Real-sound check of the output device: plays a tone through unaWaveOutDevice on the wave
// mapper the way the program does, and measures a recording of it.
//
//   wave_out_device_tone play [--seconds S] [--freq HZ]      # S s (3) of a HZ (1000) sine
//   wave_out_device_tone analyse FILE.wav [--seconds S] [--freq HZ]
//
// play: the output device is the only consumer of a real-time mixer with one stream; the
// output's chunk-done notifications drive ToneSynth, which writes its chunks into that stream,
// exactly as the main window feeds its channels. The stream takes S s of chunks and refuses the
// rest, so the tone has a known length; before and after it the mixer plays silence. A short
// silent open and close comes first: the first stream of a fresh sound server can lose its end.
// The recording is made by the caller (scripts/realsound-test runs parec on the null sink).
//
// analyse: the tone's dominant frequency must be HZ +- 15, it must last at least S - 0.2 s, and
// no 20 ms window inside it may be silent. The onset may come at any time.
//
// Exit codes: 0 pass, 1 the tone fails the check, 2 the tool could not do its work.

#include "audio/ToneSynth.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/unaMemoryStream.h"
#include "platform/waveout/WaveOut.h"
#include "tools/ToneAnalysis.h"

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
constexpr double frequencyToleranceHz = 15.0;
constexpr double lengthShortfallS = 0.2;

struct Options {
    std::string mode;
    std::string file;
    double seconds = 3.0;
    double freqHz = 1000.0;
};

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

/// Plays the stream (which it then owns) as the only channel: silence, then the tone while synth
/// (if any) is fed by the output's chunk-done notifications, until the stream has taken all it
/// takes and the mixer has taken that out, then silence for tailMs; in all at least minMs.
/// False with a message on failure.
bool playOnce(LimitedStream* stream, ToneSynth* synth, int tailMs, int minMs)
{
    unaPtr<unaWaveOutDevice> out(unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5u));
    std::atomic<bool> feeding{synth != nullptr};
    std::atomic<uint32_t> doneCount{0};
    out->setOnAfterChunkDone([&](unaMsAcmStreamDevice*, const void*, uint32_t) {
        ++doneCount;
        if (feeding.load())
            synth->feedSine();
    });
    out->setSampling(rateHz, 16, 1);

    unaPtr<unaWaveMixerDevice> mixer(unaCreate<unaWaveMixerDevice>(true, false, 10u));
    mixer->setSampling(rateHz, 16, 1);
    mixer->addConsumer(out.get(), true);
    if (mixer->addStream(stream) == nullptr) {
        std::fprintf(stderr, "wave_out_device_tone: the mixer took no stream\n");
        unaFree(stream);
        return false;
    }

    const MMRESULT r = out->open(false, openTimeoutMs, 0, true);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "wave_out_device_tone: Error while opening waveOut device: %s\n",
                     unaWaveOutDevice::getErrorText(r).c_str());
        return false;
    }
    mixer->open(false, openTimeoutMs, 0, true);

    const auto start = Clock::now();
    bool ok = true;
    // The tone is over once the stream took its last chunk and the mixer took that out.
    while (!(stream->allTaken() && stream->getAvailableSize() == 0)) {
        if (Clock::now() - start > 30s) {
            std::fprintf(stderr, "wave_out_device_tone: the tone did not finish within 30 s (%u buffers played)\n",
                         doneCount.load());
            ok = false;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    feeding = false;
    // Done means handed to the sound system: let the last buffers reach the sink, with silence
    // behind them so that the output never runs dry and repeats a tone chunk.
    std::this_thread::sleep_for(std::chrono::milliseconds(tailMs));
    while (Clock::now() - start < std::chrono::milliseconds(minMs))
        std::this_thread::sleep_for(5ms);
    if (synth != nullptr && doneCount.load() == 0) {
        std::fprintf(stderr, "wave_out_device_tone: no buffer came back\n");
        ok = false;
    }

    mixer->close(closeTimeoutMs);
    if (out->close(closeTimeoutMs) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "wave_out_device_tone: close failed\n");
        ok = false;
    }
    std::printf("played %u buffers, %lld bytes dropped at the output\n", doneCount.load(),
                static_cast<long long>(out->inOverloadTotal()));
    return ok;
}

int play(const Options& o)
{
    if (platform::waveOutGetMapperTarget() == platform::waveOutGetSilentDeviceId()) {
        std::fprintf(stderr, "wave_out_device_tone: the wave mapper is the silent device: PortAudio found no "
                             "output. Start a server with scripts/pulse-null.sh and export what it prints; "
                             "VELMORA_AUDIO must not be \"silent\".\n");
        return 2;
    }
    WAVEOUTCAPS caps{};
    unaWaveOutDevice::getCaps(platform::waveOutGetMapperTarget(), caps);
    std::string name;
    for (const char16_t* c = caps.szPname; *c; ++c)
        name.push_back(*c < 0x80 ? char(*c) : '?');
    std::printf("mapper plays on device %u \"%s\"\n", platform::waveOutGetMapperTarget(), name.c_str());

    // Warm-up: a short silent stream of its own (an empty channel: the mixer plays silence).
    if (!playOnce(unaCreate<LimitedStream>(0), nullptr, 0, 1000))
        return 2;
    std::this_thread::sleep_for(200ms);

    const int64_t chunks = std::lround(o.seconds * 50.0);
    auto* stream = unaCreate<LimitedStream>(chunks * chunkBytes);
    stream->setMaxSize(static_cast<int32_t>(10 * chunkBytes));
    ToneSynth synth(chunkBytes, stream, nullptr);
    synth.setStep(360.0 * o.freqHz / rateHz);
    // Full amplitude from the first sample: the usual ramp from 0 would blur the onset.
    synth.f_newVolume = 16000;
    synth.f_volume = 16000;
    return playOnce(stream, &synth, 600, 0) ? 0 : 2;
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
    if (!r.found) {
        std::printf("tone: none (the recording is silent)\nFAIL\n");
        return 1;
    }
    std::printf("tone: from %.3f s to %.3f s, %.3f s long; %.2f Hz; rms %.0f\n", r.onsetS, r.endS, r.durationS,
                r.frequencyHz, r.toneRms);
    std::printf("holes: %zu silent 20 ms windows, longest hole %.1f ms; longest quiet run %.1f ms\n", r.silentWindows,
                r.longestHoleMs, r.longestQuietMs);
    const bool freqOk = std::fabs(r.frequencyHz - o.freqHz) <= frequencyToleranceHz;
    const bool lengthOk = r.durationS >= o.seconds - lengthShortfallS;
    const bool holesOk = r.silentWindows == 0;
    if (!freqOk)
        std::printf("frequency is off: expected %.1f +- %.0f Hz\n", o.freqHz, frequencyToleranceHz);
    if (!lengthOk)
        std::printf("the tone is too short: expected at least %.2f s\n", o.seconds - lengthShortfallS);
    if (!holesOk)
        std::printf("the tone has holes\n");
    const bool pass = freqOk && lengthOk && holesOk;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: wave_out_device_tone play [--seconds S] [--freq HZ]\n"
                         "       wave_out_device_tone analyse FILE.wav [--seconds S] [--freq HZ]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int i = 1;
    if (i >= argc)
        return usage();
    o.mode = argv[i++];
    if (o.mode == "analyse") {
        if (i >= argc)
            return usage();
        o.file = argv[i++];
    } else if (o.mode != "play") {
        return usage();
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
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
    return o.mode == "play" ? play(o) : analyse(o);
}
