// Real-sound check of the wave-out service: plays a 1000 Hz tone for 3 s on the wave mapper
// while parec records the PulseAudio null sink's monitor, then measures the recording.
//
//   eval "$(scripts/pulse-null.sh start)"
//   waveout_tone_check                      # exit 0 when the tone came through whole
//   scripts/pulse-null.sh stop "$VELMORA_PULSE_DIR"
//
//   waveout_tone_check --analyse FILE.wav   # measure a recording only
//
// Options: --seconds S (3), --freq HZ (1000), --source NAME (velnull.monitor), --keep FILE.wav
// (keep the recording). A short silent warm-up stream goes first: the first stream of a fresh
// server can lose its end. The tone may start late (the null sink takes its time to get going),
// so the check allows any onset delay and looks at the tone's own length, frequency and holes.

#include "platform/waveout/WaveOut.h"
#include "tools/ToneAnalysis.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t RateHz = 44100;
constexpr uint32_t ChunkSamples = 882; // 20 ms
// 240 ms in the queue: well above the device buffer PortAudio keeps (at least 0.1 s), which the
// device fills ahead of time in steps of its period.
constexpr size_t HeaderCount = 12;

struct Options {
    double seconds = 3.0;
    double freqHz = 1000.0;
    std::string source = "velnull.monitor";
    std::string keep;
    std::string analyseOnly;
};

std::counting_semaphore<1024> g_done{0};

void onDone(void*, uint32_t msg, uintptr_t, uintptr_t, uintptr_t)
{
    if (msg == WOM_DONE)
        g_done.release();
}

WAVEFORMATEX toneFormat()
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = RateHz;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = RateHz * 2;
    return f;
}

/// Plays chunkCount chunks on the mapper, made by fill(chunkIndex, samples), keeping
/// HeaderCount buffers queued; paused until they are, as the output device starts. False (with a
/// message) on failure.
template <typename Fill> bool play(size_t chunkCount, Fill fill)
{
    const WAVEFORMATEX format = toneFormat();
    HWAVEOUT h = nullptr;
    MMRESULT r = waveOutOpen(&h, WAVE_MAPPER, &format, &onDone, 0, CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
        std::string text;
        waveOutGetErrorText(r, text);
        std::fprintf(stderr, "waveout_tone_check: open failed: %u (%s)\n", r, text.c_str());
        return false;
    }
    std::vector<std::vector<int16_t>> data(HeaderCount, std::vector<int16_t>(ChunkSamples));
    std::vector<WAVEHDR> headers(HeaderCount);
    for (size_t i = 0; i < HeaderCount; ++i) {
        headers[i].lpData = reinterpret_cast<char*>(data[i].data());
        headers[i].dwBufferLength = ChunkSamples * 2;
        waveOutPrepareHeader(h, &headers[i]);
    }
    bool ok = true;
    size_t written = 0, done = 0;
    waveOutPause(h);
    bool paused = true;
    while (done < chunkCount) {
        if (paused && (written == HeaderCount || written == chunkCount)) {
            waveOutRestart(h);
            paused = false;
        }
        if (written < chunkCount && written - done < HeaderCount) {
            const size_t slot = written % HeaderCount;
            fill(written, data[slot].data());
            r = waveOutWrite(h, &headers[slot]);
            if (r != MMSYSERR_NOERROR) {
                std::fprintf(stderr, "waveout_tone_check: write failed: %u\n", r);
                ok = false;
                break;
            }
            ++written;
            continue;
        }
        if (!g_done.try_acquire_for(5s)) {
            std::fprintf(stderr, "waveout_tone_check: no buffer came back for 5 s\n");
            ok = false;
            break;
        }
        ++done;
    }
    // Done means handed to the sound system; let the last buffers reach the sink.
    std::this_thread::sleep_for(500ms);
    waveOutReset(h);
    while (g_done.try_acquire()) {
    }
    for (WAVEHDR& hdr : headers)
        waveOutUnprepareHeader(h, &hdr);
    if (waveOutClose(h) != MMSYSERR_NOERROR)
        ok = false;
    return ok;
}

pid_t startRecorder(const std::string& source, const std::string& path)
{
    const std::string device = "--device=" + source;
    // A low latency: with its default, parec on pipewire-pulse loses the last 1.6 s.
    const char* argv[] = {"parec",          device.c_str(),      "--latency-msec=20", "--rate=44100", "--channels=1",
                          "--format=s16le", "--file-format=wav", path.c_str(),        nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "parec", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    return pid;
}

bool stopRecorder(pid_t pid)
{
    kill(pid, SIGINT); // parec closes the file properly on SIGINT
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

int analyse(const std::string& path, const Options& o)
{
    tone_analysis::Recording rec;
    std::string error;
    if (!tone_analysis::readWav16(path, rec, error)) {
        std::fprintf(stderr, "waveout_tone_check: %s\n", error.c_str());
        return 2;
    }
    const tone_analysis::ToneReport r = tone_analysis::analyseTone(rec.samples, rec.rateHz);
    std::printf("recording: %.3f s at %u Hz\n", double(rec.samples.size()) / rec.rateHz, rec.rateHz);
    const bool pass = tone_analysis::judgeTone(r, o.seconds, o.freqHz, 2.0);
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: waveout_tone_check [--seconds S] [--freq HZ] [--source NAME] [--keep FILE.wav]\n"
                         "       waveout_tone_check --analyse FILE.wav [--seconds S] [--freq HZ]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (a == "--freq")
            o.freqHz = std::atof(v.c_str());
        else if (a == "--source")
            o.source = v;
        else if (a == "--keep")
            o.keep = v;
        else if (a == "--analyse")
            o.analyseOnly = v;
        else
            return usage();
    }
    if (!o.analyseOnly.empty())
        return analyse(o.analyseOnly, o);

    if (waveOutGetMapperTarget() == waveOutGetSilentDeviceId()) {
        std::fprintf(stderr, "waveout_tone_check: the wave mapper is the silent device: PortAudio has no default "
                             "output. Start a server with scripts/pulse-null.sh and export what it prints "
                             "(PULSE_SERVER); VELMORA_AUDIO must not be \"silent\".\n");
        return 2;
    }
    WAVEOUTCAPS caps;
    waveOutGetDevCaps(waveOutGetMapperTarget(), &caps);
    std::string name;
    for (const char16_t* c = caps.szPname; *c; ++c)
        name.push_back(*c < 0x80 ? char(*c) : '?');
    std::printf("mapper plays on device %u \"%s\"\n", waveOutGetMapperTarget(), name.c_str());

    std::string path = o.keep;
    if (path.empty()) {
        char tmp[] = "/tmp/waveout_tone_XXXXXX";
        const int fd = mkstemp(tmp);
        if (fd < 0)
            return 2;
        close(fd);
        path = tmp;
    }
    const pid_t recorder = startRecorder(o.source, path);
    if (recorder < 0) {
        std::fprintf(stderr, "waveout_tone_check: cannot start parec (package pulseaudio-utils)\n");
        return 2;
    }
    std::this_thread::sleep_for(300ms); // let parec connect before anything plays

    bool ok = play(15, [](size_t, int16_t* out) { std::memset(out, 0, ChunkSamples * 2); }); // warm-up
    std::this_thread::sleep_for(200ms);
    const size_t chunks = size_t(std::lround(o.seconds * 50.0));
    ok = ok && play(chunks, [&](size_t chunk, int16_t* out) {
             for (uint32_t i = 0; i < ChunkSamples; ++i) {
                 const double t = double(chunk * ChunkSamples + i) / RateHz;
                 out[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * o.freqHz * t)));
             }
         });
    std::this_thread::sleep_for(300ms);
    const bool clean = stopRecorder(recorder);
    if (!ok)
        return 2;
    if (!clean)
        std::fprintf(stderr, "waveout_tone_check: parec had to be killed; the file may lack its sizes\n");
    const int result = analyse(path, o);
    if (o.keep.empty())
        std::remove(path.c_str());
    else
        std::printf("recording kept in %s\n", path.c_str());
    return result;
}
