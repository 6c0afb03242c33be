// The rate conversion of the PortAudio back-end, without a sound card: a tone keeps its frequency
// and its length, a queue that runs dry turns into silence, and pulling allocates nothing.

#include "platform/waveout/PcmResampler.h"
#include "tools/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Counts the C library's allocations (libsoxr allocates with malloc, not new) on the thread that
// asks for it. The sanitizers bring allocators of their own: there the count is not taken.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VELMORA_COUNTS_MALLOC 1
namespace {
thread_local bool t_counting = false;
std::atomic<int> g_allocations{0};
} // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n)
{
    if (t_counting)
        ++g_allocations;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    if (t_counting)
        ++g_allocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    if (t_counting)
        ++g_allocations;
    return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (t_counting)
        ++g_allocations;
    void* p = __libc_memalign(alignment, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    if (t_counting)
        ++g_allocations;
    return __libc_memalign(alignment, n);
}
void free(void* p)
{
    __libc_free(p);
}
}
#endif

using namespace platform;

namespace {

/// A queue of 16-bit mono frames that the resampler pulls from, as the back-end's header queue.
struct Queue {
    std::vector<int16_t> samples;
    size_t next = 0;
    static size_t source(void* state, uint8_t* frames, size_t maxFrames)
    {
        auto* q = static_cast<Queue*>(state);
        const size_t n = std::min(maxFrames, q->samples.size() - q->next);
        std::memcpy(frames, q->samples.data() + q->next, n * 2);
        q->next += n;
        return n;
    }
};

WaveOutLayout mono16(uint32_t rateHz)
{
    WaveOutLayout l;
    l.sampleType = WaveSampleType::Int16;
    l.numChannels = 1;
    l.rateHz = rateHz;
    l.bytesPerFrame = 2;
    l.bytesPerSecond = rateHz * 2;
    return l;
}

std::vector<int16_t> sine(double freqHz, uint32_t rateHz, size_t count)
{
    std::vector<int16_t> x(count);
    for (size_t i = 0; i < count; ++i)
        x[i] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * freqHz * double(i) / rateHz)));
    return x;
}

TEST(PcmResampler, ConvertsTheProgramsRateToTheDevicesWithTheToneUnchanged)
{
    struct Case {
        uint32_t deviceRateHz;
        double freqHz;
    } cases[] = {{48000, 1000.0}, {48000, 110.25}, {96000, 19600.0}, {22050, 440.0}};
    for (const Case& c : cases) {
        Queue q{sine(c.freqHz, 44100, 44100 * 2)};
        PcmResampler r;
        ASSERT_TRUE(r.open(mono16(44100), c.deviceRateHz, &Queue::source, &q)) << c.deviceRateHz;
        // Pulled in uneven blocks, as a device's callback asks, until well after the input ran out.
        std::vector<int16_t> out(c.deviceRateHz * 5 / 2);
        size_t at = 0;
        for (size_t block = 441; at < out.size(); block = block % 1500 + 211) {
            const size_t n = std::min(block, out.size() - at);
            r.pull(reinterpret_cast<uint8_t*>(out.data() + at), n);
            at += n;
        }
        EXPECT_EQ(q.next, q.samples.size()) << "the whole input was taken";
        const tone_analysis::ToneReport t = tone_analysis::analyseTone(out, c.deviceRateHz);
        ASSERT_TRUE(t.found);
        if (c.freqHz < 5000.0) {
            EXPECT_NEAR(t.frequencyHz, c.freqHz, 0.05) << c.deviceRateHz;
        }
        EXPECT_TRUE(t.gaps.empty()) << c.deviceRateHz << " Hz, " << c.freqHz << " Hz";
        // The tone lasts as long as it did, to a period; the filter delays it a little.
        EXPECT_NEAR(t.durationS, 2.0, 1.0 / c.freqHz + 0.0005) << c.deviceRateHz;
        EXPECT_LT(t.onsetS, 0.03) << c.deviceRateHz;
        EXPECT_NEAR(t.toneRms, 16000.0 / std::sqrt(2.0), c.freqHz > 10000 ? 2000.0 : 120.0) << c.deviceRateHz;
    }
}

TEST(PcmResampler, AnEmptyQueuePlaysSilenceAndTheToneGoesOnWhereItStopped)
{
    Queue q{sine(1000.0, 44100, 4410)};
    PcmResampler r;
    ASSERT_TRUE(r.open(mono16(44100), 48000, &Queue::source, &q));
    std::vector<int16_t> out(48000);
    r.pull(reinterpret_cast<uint8_t*>(out.data()), out.size());
    int tail = 0;
    for (size_t i = 24000; i < out.size(); ++i)
        tail = std::max(tail, std::abs(int(out[i])));
    EXPECT_EQ(tail, 0) << "silence once the queue is empty";
    r.clear();
    q.next = 0;
    r.pull(reinterpret_cast<uint8_t*>(out.data()), 4800);
    EXPECT_GT(*std::max_element(out.begin(), out.begin() + 4800), 15000) << "plays again after clear";
}

TEST(PcmResampler, RefusesWhatItCannotConvert)
{
    Queue q;
    PcmResampler r;
    WaveOutLayout l = mono16(44100);
    l.sampleType = WaveSampleType::UInt8;
    EXPECT_FALSE(PcmResampler::supports(WaveSampleType::UInt8));
    EXPECT_FALSE(PcmResampler::supports(WaveSampleType::Int24));
    EXPECT_FALSE(r.open(l, 48000, &Queue::source, &q));
    EXPECT_FALSE(r.open(mono16(44100), 0, &Queue::source, &q));
    EXPECT_FALSE(r.isOpen());
    for (WaveSampleType t : {WaveSampleType::Int16, WaveSampleType::Int32, WaveSampleType::Float32})
        EXPECT_TRUE(PcmResampler::supports(t));
}

// The audio thread's part: once open, pulling allocates nothing, through the queue running dry
// and filling again.
TEST(PcmResampler, PullingAllocatesNothingOnceOpen)
{
#ifndef VELMORA_COUNTS_MALLOC
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
#else
    Queue q{sine(1000.0, 44100, 44100)};
    PcmResampler r;
    ASSERT_TRUE(r.open(mono16(44100), 48000, &Queue::source, &q));
    std::vector<int16_t> out(4096);
    g_allocations = 0;
    t_counting = true;
    for (int i = 0; i < 200; ++i) {
        if (i == 150)
            q.next = 0; // refilled after running dry
        r.pull(reinterpret_cast<uint8_t*>(out.data()), size_t(256 + i * 7 % 3000));
    }
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    r.clear(); // after a reset, on the control side
    q.next = 0;
    t_counting = true;
    for (int i = 0; i < 100; ++i)
        r.pull(reinterpret_cast<uint8_t*>(out.data()), size_t(4096 - i * 13 % 3000));
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "after clear";
#endif
}

} // namespace
