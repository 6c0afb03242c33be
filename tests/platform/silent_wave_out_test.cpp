// The wave-out service on its silent device: open checks, header flags, the queue, its pace,
// pause, restart, reset, position and the device list. PortAudio is kept out of this program
// (VELMORA_AUDIO=silent), so the list holds the silent device alone.

#include "platform/waveout/WaveOut.h"
#include "tests/platform/wave_out_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace platform;
using namespace waveout_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Before any test asks for the device list.
const bool g_silentOnly = [] { return setenv("VELMORA_AUDIO", "silent", 1) == 0; }();

// At 2 bytes a frame this is 882 samples, the number behind the position checks below.
constexpr uint32_t ChunkBytes = 1764; // 20 ms of 44100 Hz, 16-bit mono
constexpr auto ChunkTime = 20ms;

// Keeps the fraction of a millisecond, so that a buffer 0.4 ms early or late is not rounded away
// in the pace checks.
double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Each test gets an open silent device whose notifications land in recorder. The service holds
// recorder's address, so the handle has to be closed before the fixture is destroyed. The buffers
// of a test are locals of its body and are gone by the time TearDown runs, so a body waits for its
// buffers or resets the device before it ends.
class SilentWaveOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops here if the environment variable could not be set, since the device list might
        // then hold real devices.
        ASSERT_TRUE(g_silentOnly);
        format = pcmFormat();
        ASSERT_EQ(waveOutOpen(&handle, waveOutGetSilentDeviceId(), &format, &Recorder::callback,
                              reinterpret_cast<uintptr_t>(&recorder), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        ASSERT_NE(handle, nullptr);
    }

    void TearDown() override
    {
        // The handle is null when the open in SetUp failed, and when a test closed the device
        // itself. Reset comes first because close answers WAVERR_STILLPLAYING while a buffer is
        // queued.
        if (handle) {
            EXPECT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
            EXPECT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
        }
    }

    // Prepares all headers before the first write, so that nothing but the writes themselves lies
    // between two queued buffers. A failed ASSERT leaves only this helper, not the calling test,
    // which then goes on and fails at its own checks.
    void prepareAndWrite(HeaderSet& set)
    {
        for (WAVEHDR& h : set.headers)
            ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
        for (WAVEHDR& h : set.headers)
            ASSERT_EQ(waveOutWrite(handle, &h), MMSYSERR_NOERROR);
    }

    uint64_t position() { return playedSamples(handle); }

    WAVEFORMATEX format{};
    HWAVEOUT handle = nullptr;
    Recorder recorder;
};

// With one device in the list its id is 0, and the mapper leads to that same id.
TEST(SilentWaveOutDevices, TheSilentDeviceIsTheOnlyDeviceAndTheMapperWhenPortAudioIsSwitchedOff)
{
    ASSERT_TRUE(g_silentOnly);
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    EXPECT_EQ(waveOutGetSilentDeviceId(), 0u);
    EXPECT_EQ(waveOutGetMapperTarget(), 0u);

    WAVEOUTCAPS caps;
    ASSERT_EQ(waveOutGetDevCaps(waveOutGetSilentDeviceId(), &caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), u"Stumm (keine Tonausgabe)");
    EXPECT_GE(caps.wChannels, 2);

    ASSERT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps), MMSYSERR_NOERROR);
    EXPECT_FALSE(std::u16string(caps.szPname).empty());
    // The name has to be terminated within its first 32 units, or building the string from it
    // would read past the array.
    EXPECT_EQ(caps.szPname[31], u'\0');

    // The count itself is the first id past the list, here 1.
    EXPECT_EQ(waveOutGetDevCaps(waveOutGetNumDevs(), &caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutGetDevCaps(0, nullptr), MMSYSERR_INVALPARAM);
}

// The mapper's target shows in the pace: a 20 ms buffer must take its 20 ms here as on the silent
// device.
TEST(SilentWaveOutDevices, TheMapperOpensTheSilentDevice)
{
    Recorder recorder;
    const WAVEFORMATEX f = pcmFormat();
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, &Recorder::callback, reinterpret_cast<uintptr_t>(&recorder),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    HeaderSet set(1, ChunkBytes);
    ASSERT_EQ(waveOutPrepareHeader(h, &set.headers[0]), MMSYSERR_NOERROR);
    // Taken before the write, so that the measured time can only be longer than the playing time,
    // never shorter. The 1 ms taken off below is slack for rounding.
    const auto start = Clock::now();
    ASSERT_EQ(waveOutWrite(h, &set.headers[0]), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(1, 5s));
    EXPECT_GE(recorder.done()[0].at - start, ChunkTime - 1ms) << "the mapper played no faster than the clock";
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST(SilentWaveOutDevices, ErrorTextsExistForTheServiceCodesOnly)
{
    for (MMRESULT code :
         {MMSYSERR_NOERROR, MMSYSERR_ERROR, MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED, MMSYSERR_INVALHANDLE,
          MMSYSERR_NODRIVER, MMSYSERR_NOMEM, MMSYSERR_INVALFLAG, MMSYSERR_INVALPARAM, MMSYSERR_HANDLEBUSY,
          WAVERR_BADFORMAT, WAVERR_STILLPLAYING, WAVERR_UNPREPARED}) {
        std::string text;
        EXPECT_EQ(waveOutGetErrorText(code, text), MMSYSERR_NOERROR) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
    // Filled beforehand to show that an unknown code empties the text instead of leaving the old
    // one in place.
    std::string text = "old";
    EXPECT_EQ(waveOutGetErrorText(99, text), MMSYSERR_BADERRNUM);
    EXPECT_TRUE(text.empty());
    waveOutGetErrorText(WAVERR_BADFORMAT, text);
    EXPECT_EQ(text, "the output device cannot play this wave format");
}

// A query goes through the same device and format checks as an open, but needs neither a place for
// the handle nor a callback.
TEST(SilentWaveOutOpen, AQueryChecksTheFormatAndOpensNothing)
{
    Recorder recorder;
    const WAVEFORMATEX good = pcmFormat();
    // A marker that is only compared, never used as a handle. A query must leave it alone, whereas
    // a refused open overwrites it with null, as the table test below checks.
    HWAVEOUT untouched = reinterpret_cast<HWAVEOUT>(uintptr_t(0x1234));
    EXPECT_EQ(waveOutOpen(&untouched, waveOutGetSilentDeviceId(), &good, &Recorder::callback,
                          reinterpret_cast<uintptr_t>(&recorder), CALLBACK_FUNCTION | WAVE_FORMAT_QUERY),
              MMSYSERR_NOERROR);
    EXPECT_EQ(untouched, reinterpret_cast<HWAVEOUT>(uintptr_t(0x1234)));
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &good, nullptr, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);

    WAVEFORMATEX bad = good;
    bad.wFormatTag = 2;
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &bad, nullptr, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(nullptr, waveOutGetNumDevs(), &good, nullptr, 0, WAVE_FORMAT_QUERY), MMSYSERR_BADDEVICEID);

    // An open would send WOM_OPEN at once; a query sends nothing.
    EXPECT_FALSE(recorder.waitForMessage(WOM_OPEN, 200ms));
}

// One row of the refusal table: the arguments of an open and the code it must return. The two bool
// fields put a null pointer in place of the format or the callback.
struct OpenCase {
    const char* what;
    // The silent device's id is asked for at run time, so the rows carry this mark and the loop
    // replaces it.
    uint32_t deviceId; // ~1u: the silent device
    WAVEFORMATEX format;
    bool nullFormat;
    uint32_t flags;
    bool nullCallback;
    MMRESULT expected;
};

// This helper and the two after it change one field of a copy and leave the rest as it was, so the
// record contradicts itself only where the row wants it to.
WAVEFORMATEX withTag(WAVEFORMATEX f, uint16_t tag)
{
    f.wFormatTag = tag;
    return f;
}

// For 16-bit mono the right value is 1 x 2 = 2; the table passes 4.
WAVEFORMATEX withBlockAlign(WAVEFORMATEX f, uint16_t align)
{
    f.nBlockAlign = align;
    return f;
}

// For 44100 Hz, 16-bit mono the right value is 44100 x 2 = 88200; the table passes 1000.
WAVEFORMATEX withAvg(WAVEFORMATEX f, uint32_t avg)
{
    f.nAvgBytesPerSec = avg;
    return f;
}

// The rows with ids 1 and 77 count on a list that holds one device. The row with 9 channels sits
// just past the 8 that the next test opens with success.
TEST(SilentWaveOutOpen, RefusesWhatItCannotOpenWithTheRightCode)
{
    const WAVEFORMATEX ok = pcmFormat();
    WAVEFORMATEX noChannels = ok;
    noChannels.nChannels = 0;
    const OpenCase cases[] = {
        {"device id past the list", 1, ok, false, CALLBACK_FUNCTION, false, MMSYSERR_BADDEVICEID},
        {"device id far past the list", 77, ok, false, CALLBACK_FUNCTION, false, MMSYSERR_BADDEVICEID},
        {"compressed (ADPCM) format", ~1u, withTag(ok, 2), false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"12-bit samples", ~1u, pcmFormat(44100, 12, 1), false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"16-bit float", ~1u, withTag(ok, WAVE_FORMAT_IEEE_FLOAT), false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"block align not channels x bytes", ~1u, withBlockAlign(ok, 4), false, CALLBACK_FUNCTION, false,
         WAVERR_BADFORMAT},
        {"byte rate not block align x rate", ~1u, withAvg(ok, 1000), false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"no channels", ~1u, noChannels, false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"more channels than the silent device takes", ~1u, pcmFormat(44100, 16, 9), false, CALLBACK_FUNCTION, false,
         WAVERR_BADFORMAT},
        {"a rate below 1000 Hz", ~1u, pcmFormat(500, 16, 1), false, CALLBACK_FUNCTION, false, WAVERR_BADFORMAT},
        {"no format record", ~1u, ok, true, CALLBACK_FUNCTION, false, MMSYSERR_INVALPARAM},
        {"callback flag without a function", ~1u, ok, false, CALLBACK_FUNCTION, true, MMSYSERR_INVALPARAM},
        {"a window callback", ~1u, ok, false, 0x00010000, false, MMSYSERR_INVALFLAG},
        {"an unknown flag", ~1u, ok, false, CALLBACK_FUNCTION | 0x100, false, MMSYSERR_INVALFLAG},
    };
    Recorder recorder;
    for (const OpenCase& c : cases) {
        const uint32_t id = c.deviceId == ~1u ? waveOutGetSilentDeviceId() : c.deviceId;
        // Starts out non-null to prove that a refused open writes null, so a caller cannot go on
        // with a stale handle.
        HWAVEOUT h = reinterpret_cast<HWAVEOUT>(uintptr_t(0x1234));
        EXPECT_EQ(waveOutOpen(&h, id, c.nullFormat ? nullptr : &c.format,
                              c.nullCallback ? nullptr : &Recorder::callback, reinterpret_cast<uintptr_t>(&recorder),
                              c.flags),
                  c.expected)
            << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    const WAVEFORMATEX f = pcmFormat();
    // Without WAVE_FORMAT_QUERY there must be a place to put the handle, even if the format and
    // the device are fine.
    EXPECT_EQ(waveOutOpen(nullptr, waveOutGetSilentDeviceId(), &f, nullptr, 0, 0), MMSYSERR_INVALPARAM);
    // One recorder serves all rows: no refused open may have sent it a message, not even WOM_OPEN.
    EXPECT_TRUE(recorder.all().empty());
}

TEST(SilentWaveOutOpen, TakesEveryUncompressedFormat)
{
    WAVEFORMATEX floats = pcmFormat(48000, 32, 2);
    floats.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    // The extensible record states the sample type in SubFormat and keeps the valid bits apart
    // from the container size: here 24 valid bits in 32-bit samples.
    WAVEFORMATEXTENSIBLE ext{};
    ext.Format = pcmFormat(96000, 32, 2);
    ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // Counts the bytes behind the plain 18-byte format record: 40 - 18 = 22.
    ext.Format.cbSize = 22;
    ext.wValidBitsPerSample = 24;
    ext.dwChannelMask = 3;
    ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    const WAVEFORMATEX plain[] = {pcmFormat(8000, 8, 1), pcmFormat(44100, 16, 1), pcmFormat(44100, 24, 2),
                                  pcmFormat(192000, 32, 8), floats};
    // Pointers rather than copies: copying ext.Format into a vector of WAVEFORMATEX would cut off
    // the extension that the service reads behind it.
    std::vector<const WAVEFORMATEX*> formats;
    for (const WAVEFORMATEX& f : plain)
        formats.push_back(&f);
    formats.push_back(&ext.Format); // the whole 40-byte record follows
    for (const WAVEFORMATEX* f : formats) {
        HWAVEOUT h = nullptr;
        ASSERT_EQ(waveOutOpen(&h, waveOutGetSilentDeviceId(), f, nullptr, 0, 0), MMSYSERR_NOERROR)
            << f->nSamplesPerSec << " Hz " << f->wBitsPerSample << " bit";
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
    // 33 valid bits do not fit into a 32-bit sample, so the same record is now refused.
    WAVEFORMATEXTENSIBLE wrong = ext;
    wrong.wValidBitsPerSample = 33;
    EXPECT_EQ(waveOutOpen(nullptr, waveOutGetSilentDeviceId(), &wrong.Format, nullptr, 0, WAVE_FORMAT_QUERY),
              WAVERR_BADFORMAT);
}

// The silent device is not exclusive: a second open while the first is still there gets a handle
// of its own, and closing one leaves the other to be closed separately.
TEST(SilentWaveOutOpen, SeveralOpensOfTheSilentDeviceLiveSideBySide)
{
    const WAVEFORMATEX f = pcmFormat();
    HWAVEOUT a = nullptr, b = nullptr;
    ASSERT_EQ(waveOutOpen(&a, waveOutGetSilentDeviceId(), &f, nullptr, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&b, waveOutGetSilentDeviceId(), &f, nullptr, 0, 0), MMSYSERR_NOERROR);
    EXPECT_NE(a, b);
    EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
}

TEST_F(SilentWaveOut, HeaderFlagsFollowPrepareWriteDoneAndUnprepare)
{
    HeaderSet set(1, ChunkBytes);
    WAVEHDR& h = set.headers[0];
    // A leftover WHDR_DONE does not make up for the missing WHDR_PREPARED. It also gives the
    // prepare below something to clear.
    h.dwFlags = WHDR_DONE;
    EXPECT_EQ(waveOutWrite(handle, &h), WAVERR_UNPREPARED);

    ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
    EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED);

    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR); // keeps it queued while we look
    ASSERT_EQ(waveOutWrite(handle, &h), MMSYSERR_NOERROR);
    EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED | WHDR_INQUEUE);
    // While WHDR_INQUEUE is set the service owns the header: writing it again, unpreparing it,
    // preparing it and closing the device are all refused with the same code.
    EXPECT_EQ(waveOutWrite(handle, &h), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(handle, &h), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutPrepareHeader(handle, &h), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(handle), WAVERR_STILLPLAYING);

    ASSERT_EQ(waveOutRestart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(1, 5s));
    // flagsSeen holds the flags as they were inside the callback, which a look at the header from
    // this thread could not show.
    const Notification n = recorder.done()[0];
    EXPECT_EQ(n.header, &h);
    EXPECT_EQ(n.flagsSeen, WHDR_PREPARED | WHDR_DONE) << "flags are set before the callback runs";
    EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED | WHDR_DONE);

    ASSERT_EQ(waveOutUnprepareHeader(handle, &h), MMSYSERR_NOERROR);
    // Unprepare takes away WHDR_PREPARED alone; WHDR_DONE stays until the next prepare.
    EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_DONE);
    ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
    EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED) << "prepare clears WHDR_DONE";

    EXPECT_EQ(waveOutWrite(handle, nullptr), MMSYSERR_INVALPARAM);
    // The header is prepared and not queued at this point, so the null handle is the only reason
    // to refuse.
    EXPECT_EQ(waveOutWrite(nullptr, &h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutPrepareHeader(handle, nullptr), MMSYSERR_INVALPARAM);
}

// A buffer with part of a frame at its end would shift every later sample of the output (the
// PortAudio back-end plays the buffers as one stream of bytes): it is refused, the queue untouched.
TEST_F(SilentWaveOut, ABufferThatIsNotAWholeNumberOfFramesIsRefused)
{
    // The lengths are all odd (the last is 1763), so none is a multiple of the 2-byte frame.
    for (const uint32_t length : {1u, 3u, ChunkBytes - 1}) {
        HeaderSet set(1, ChunkBytes);
        WAVEHDR& h = set.headers[0];
        h.dwBufferLength = length;
        // Prepare accepts any of these lengths; the check for whole frames is made by the write.
        ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(handle, &h), MMSYSERR_INVALPARAM) << length << " bytes of 2-byte frames";
        EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED) << "not queued";
    }
    // Two frames, done in far less than a millisecond. Since this is the one notification
    // recorded, the three refused buffers sent none.
    HeaderSet whole(1, 4);
    prepareAndWrite(whole);
    ASSERT_TRUE(recorder.waitForDone(1, 5s));
    EXPECT_EQ(recorder.done().size(), 1u) << "only the whole frames were played";
}

TEST_F(SilentWaveOut, QueuedBuffersComeBackInOrderAtTheFormatsPaceWithoutDrift)
{
    // 25 buffers of 20 ms make half a second, long enough for small delays to add up visibly if
    // each deadline were counted from the previous wake-up.
    constexpr size_t N = 25;
    HeaderSet set(N, ChunkBytes);
    for (WAVEHDR& h : set.headers)
        ASSERT_EQ(waveOutPrepareHeader(handle, &h), MMSYSERR_NOERROR);
    // The headers are prepared by now, so that work is not in the measured time. Buffer 4, for
    // example, must not be done before 5 x 20 - 1 = 99 ms from here.
    const auto start = Clock::now();
    for (WAVEHDR& h : set.headers)
        ASSERT_EQ(waveOutWrite(handle, &h), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(N, 10s));
    const auto done = recorder.done();
    expectInOrder(done, set);

    // Each buffer is done no earlier than its absolute deadline: (i + 1) x 20 ms after the start.
    for (size_t i = 0; i < N; ++i)
        EXPECT_GE(ms(done[i].at - start), 20.0 * double(i + 1) - 1.0) << "buffer " << i;

    // The spacing: its median sits on 20 ms; single gaps may stretch on a loaded machine.
    std::vector<double> gaps;
    // 25 buffers give 24 gaps. The median is used, not the mean, because a single late wake-up
    // would pull the mean but hardly moves the median.
    for (size_t i = 1; i < N; ++i)
        gaps.push_back(ms(done[i].at - done[i - 1].at));
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 20.0, 4.0);

    // No drift: the last deadline is 25 x 20 ms after the start, late only by the wake-up delay.
    EXPECT_LT(ms(done.back().at - start), 20.0 * N + 250.0);
    // 25 x 1764 / 2 = 22050 samples, exactly half a second at 44100 Hz.
    EXPECT_EQ(position(), N * ChunkBytes / 2);
}

TEST_F(SilentWaveOut, PauseHoldsTheQueueAndRestartPlaysOn)
{
    HeaderSet set(5, ChunkBytes);
    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR) << "pausing twice is harmless";
    prepareAndWrite(set);
    // Longer than the 100 ms that the five buffers last, so a device that ignored the pause would
    // have returned them all by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.doneCount(), 0u) << "nothing plays while paused";
    EXPECT_EQ(position(), 0u);

    ASSERT_EQ(waveOutRestart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(2, 5s));
    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR);
    // Read after the pause, not assumed to be 2: another buffer may finish between the end of the
    // wait and the pause.
    const size_t doneAtPause = recorder.doneCount();
    const uint64_t positionAtPause = position();
    // Two whole buffers are 2 x 882 = 1764 samples; the part of the buffer being played comes on
    // top.
    EXPECT_GE(positionAtPause, 2 * ChunkBytes / 2);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.doneCount(), doneAtPause) << "a pause in mid-stream holds the rest";
    EXPECT_EQ(position(), positionAtPause) << "the position stands still while paused";

    // With two buffers done at the pause, the two not yet begun need at least 40 ms from here. The
    // one that was cut counts as nothing, because the test does not know how much of it was left.
    const auto restartAt = Clock::now();
    ASSERT_EQ(waveOutRestart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(5, 5s));
    expectInOrder(recorder.done(), set);
    // The buffer cut by the pause keeps what it had played: the rest needs less than 5 x 20 ms more.
    EXPECT_GE(ms(recorder.done().back().at - restartAt), 20.0 * double(5 - doneAtPause - 1));
    // 5 x 882 = 4410: the pauses neither lose samples nor count any twice.
    EXPECT_EQ(position(), 5 * ChunkBytes / 2);
}

TEST_F(SilentWaveOut, ResetReturnsEveryQueuedBufferAsDoneInOrderBeforeItReturns)
{
    HeaderSet set(6, ChunkBytes);
    // Paused, so that no buffer can finish by itself and all six notifications must come from the
    // reset.
    ASSERT_EQ(waveOutPause(handle), MMSYSERR_NOERROR);
    prepareAndWrite(set);
    ASSERT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
    // No waiting: reset returns once every notification has been delivered.
    expectInOrder(recorder.done(), set);
    // A buffer returned by reset looks like one that was played: still prepared, marked done and
    // no longer queued.
    for (const WAVEHDR& h : set.headers)
        EXPECT_EQ(loadWaveHeaderFlags(h), WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(position(), 0u);

    // Still paused after the reset; the queue works as before once restarted.
    HeaderSet more(2, ChunkBytes);
    prepareAndWrite(more);
    // The two new buffers last 40 ms together, so they would be back by now if reset had ended the
    // pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.doneCount(), 6u);
    ASSERT_EQ(waveOutRestart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(recorder.waitForDone(8, 5s));
    // The recorder still holds the six notifications from before the reset, so the new ones start
    // at index 6.
    EXPECT_EQ(recorder.done()[6].header, &more.headers[0]);
    EXPECT_EQ(recorder.done()[7].header, &more.headers[1]);
}

TEST_F(SilentWaveOut, ResetWhilePlayingReturnsThePlayingBufferFirst)
{
    HeaderSet set(10, ChunkBytes);
    prepareAndWrite(set);
    // After two notifications the device is in the middle of the queue. The reset has to return
    // the buffer being played ahead of the waiting ones, so that the order holds across both kinds
    // of return.
    ASSERT_TRUE(recorder.waitForDone(2, 5s));
    ASSERT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
    expectInOrder(recorder.done(), set);
    EXPECT_EQ(position(), 0u);
}

TEST_F(SilentWaveOut, ThePositionAdvancesWithTheClockInSamples)
{
    HeaderSet set(10, ChunkBytes);
    EXPECT_EQ(position(), 0u);
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(3, 5s));
    const uint64_t early = position();
    // Three finished buffers are 2646 samples. The upper bound is the whole queue, because the
    // position cannot pass what was written, however late this thread reads it.
    EXPECT_GE(early, 3u * 882);
    EXPECT_LE(early, 10u * 882);
    ASSERT_TRUE(recorder.waitForDone(10, 5s));
    const uint64_t late = position();
    // Exact, not a range: once the queue is empty the position stands at the last sample instead
    // of running on with the clock.
    EXPECT_EQ(late, 10u * 882) << "all 10 buffers of 882 samples";

    EXPECT_EQ(waveOutGetPosition(handle, nullptr), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutGetPosition(nullptr, &const_cast<uint64_t&>(late)), MMSYSERR_INVALHANDLE);
}

TEST_F(SilentWaveOut, AWriteAfterTheQueueRanDryStartsAFreshDeadline)
{
    // The second buffer is half as long: 882 bytes, or 441 samples, or 10 ms.
    HeaderSet first(1, ChunkBytes), second(1, ChunkBytes / 2);
    prepareAndWrite(first);
    ASSERT_TRUE(recorder.waitForDone(1, 5s));
    // An idle time well beyond 10 ms. If the second deadline were counted from the end of the
    // first buffer, it would have passed already and the buffer would come back at once.
    std::this_thread::sleep_for(60ms);
    const auto writtenAt = Clock::now();
    prepareAndWrite(second);
    ASSERT_TRUE(recorder.waitForDone(2, 5s));
    EXPECT_GE(ms(recorder.done()[1].at - writtenAt), 10.0 - 1.0) << "a 10 ms buffer takes its 10 ms";
    // (1764 + 882) / 2 = 1323 samples: the idle time is not counted, and the position carries on
    // from the first buffer.
    EXPECT_EQ(position(), (ChunkBytes + ChunkBytes / 2) / 2);
}

// Zero bytes are a whole number of frames, so the write is accepted even with no data pointer, and
// the notification must still come for a caller that waits for it.
TEST_F(SilentWaveOut, AnEmptyBufferComesBackToo)
{
    HeaderSet set(1, 0);
    set.headers[0].lpData = nullptr;
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(1, 5s));
    EXPECT_EQ(recorder.done()[0].header, &set.headers[0]);
}

TEST_F(SilentWaveOut, NotificationsRunOnOneThreadOpenFirstAndCloseLast)
{
    HeaderSet set(3, ChunkBytes);
    prepareAndWrite(set);
    ASSERT_TRUE(recorder.waitForDone(3, 5s));
    // Closed here, not in TearDown, so that WOM_CLOSE can be checked. It is looked for without
    // waiting: close has to deliver it before it returns.
    ASSERT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
    const HWAVEOUT closed = handle;
    // Keeps TearDown from closing the handle a second time. The copy in closed is only compared
    // with the value the callback saw.
    handle = nullptr;
    const auto all = recorder.all();
    // One WOM_OPEN, three WOM_DONE and one WOM_CLOSE.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().message, WOM_OPEN);
    EXPECT_EQ(all.back().message, WOM_CLOSE);
    EXPECT_EQ(recorder.handleSeen(), static_cast<void*>(closed));
}

// Runs on the notification side, inside the recorder's callback. The count is 1 during the first
// buffer's first notification and 3 when it comes back, so the buffer is queued again once and not
// forever.
void writeAgainFromCallback(Recorder* r, uint32_t msg, WAVEHDR* header)
{
    // Re-queue the first buffer once from inside its own notification, then try to close.
    if (msg == WOM_DONE && header->dwUser == 0 && r->doneCount() == 1) {
        // The write is possible here because the header has already left the queue when its
        // callback runs.
        r->hookResult = waveOutWrite(r->handleForHook, header);
        // Close from inside a callback must be refused with MMSYSERR_HANDLEBUSY, which is turned
        // into 0 for success; 99 stands for any other answer.
        if (r->hookResult == MMSYSERR_NOERROR)
            r->hookResult = waveOutClose(r->handleForHook) == MMSYSERR_HANDLEBUSY ? 0 : 99;
    }
}

TEST(SilentWaveOutCallback, TheCallbackMayWriteButNotClose)
{
    Recorder recorder;
    // Set before the open, since notifications may start as soon as the device is open.
    recorder.hook_ = &writeAgainFromCallback;
    const WAVEFORMATEX f = pcmFormat();
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, waveOutGetSilentDeviceId(), &f, &Recorder::callback,
                          reinterpret_cast<uintptr_t>(&recorder), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Set before the first write, so the hook finds the handle when WOM_DONE arrives. An earlier
    // WOM_OPEN does not matter, as the hook ignores it.
    recorder.handleForHook = h;
    HeaderSet set(2, ChunkBytes);
    for (WAVEHDR& hdr : set.headers) {
        ASSERT_EQ(waveOutPrepareHeader(h, &hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &hdr), MMSYSERR_NOERROR);
    }
    // Two writes from here and one from the hook. The buffer queued again goes behind the second
    // one, hence the order 0, 1, 0 below.
    ASSERT_TRUE(recorder.waitForDone(3, 5s));
    EXPECT_EQ(recorder.hookResult.load(), MMSYSERR_NOERROR);
    const auto done = recorder.done();
    EXPECT_EQ(done[0].header, &set.headers[0]);
    EXPECT_EQ(done[1].header, &set.headers[1]);
    EXPECT_EQ(done[2].header, &set.headers[0]);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

} // namespace
