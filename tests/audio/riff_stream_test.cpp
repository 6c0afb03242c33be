// The WAV file writer: header layout, size patching, truncation, bad targets, size limit and
// data order, on real files in a temporary folder.

#include "audio/riff_test_files.h"
#include "audio/unaRiffStream.h"
#include "audio/unaWaveFormat.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using riff_test::le16;
using riff_test::le32;
using riff_test::readFile;
using riff_test::RiffTempDir;

constexpr uint32_t chunkBytes = 1764; // 20 ms of 16-bit mono at 44100 Hz
constexpr int32_t openTimeout = 10002;
constexpr int32_t closeTimeout = 10012;

WAVEFORMATEX systemFormat()
{
    WAVEFORMATEX f{};
    fillPCMFormat(f, 44100, 16, 1);
    return f;
}

unaPtr<unaRiffStream> makeWriter(const std::string& path, const WAVEFORMATEX& format = systemFormat(),
                                 uint32_t tag = WAVE_FORMAT_PCM)
{
    return unaPtr<unaRiffStream>(unaCreate<unaRiffStream>(path, format, tag));
}

/// One chunk whose 16-bit samples tell the chunk apart from every other: index * 1000 + i.
std::vector<uint8_t> patternChunk(uint32_t index, uint32_t bytes = chunkBytes)
{
    std::vector<uint8_t> chunk(bytes);
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        const auto v = static_cast<uint16_t>(index * 1000 + i / 2);
        chunk[i] = static_cast<uint8_t>(v);
        chunk[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return chunk;
}

/// Checks that the file is a complete WAV with a 44-byte header holding exactly `data`.
void expectWav44(const std::vector<uint8_t>& file, const std::vector<uint8_t>& data)
{
    ASSERT_EQ(file.size(), 44 + data.size() + (data.size() & 1));
    EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
    EXPECT_EQ(le32(file, 40), data.size()) << "data size";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 44)) << "data bytes";
}

TEST(RiffStream, HeaderOfTheSystemFormatByteForByte)
{
    RiffTempDir dir;
    auto writer = makeWriter(dir.path("a.wav"));
    ASSERT_EQ(writer->status(), unaRiffStream::statusReady);
    EXPECT_EQ(writer->chunkSize(), chunkBytes);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    EXPECT_TRUE(writer->isOpen());

    // clang-format off
    const std::vector<uint8_t> expected = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',      // RIFF size stays 0 until close
        'f', 'm', 't', ' ', 16, 0, 0, 0,                         // n = 16
        1, 0, 1, 0,                                              // PCM, mono
        0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0,                   // 44100 Hz, 88200 bytes per second
        2, 0, 16, 0,                                             // block align 2, 16 bits
        'd', 'a', 't', 'a', 0, 0, 0, 0,                          // data size stays 0 until close
    };
    // clang-format on
    EXPECT_EQ(readFile(dir.path("a.wav")), expected);
    EXPECT_EQ(writer->streamSize(), 0u);
}

TEST(RiffStream, OpenAndCloseWithoutDataGivesAnEmptyValidFile)
{
    RiffTempDir dir;
    auto writer = makeWriter(dir.path("empty.wav"));
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_FALSE(writer->isOpen());

    const auto file = readFile(dir.path("empty.wav"));
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(le32(file, 4), 36u);
    EXPECT_EQ(le32(file, 40), 0u);
}

TEST(RiffStream, ConstructionKeepsAnExistingFileAndOpenTruncatesIt)
{
    RiffTempDir dir;
    const std::string path = dir.path("long.wav");
    const std::vector<uint8_t> old(10000, 0xAA);
    riff_test::writeFile(path, old);

    auto writer = makeWriter(path);
    EXPECT_EQ(readFile(path), old) << "construction must not change the file";

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 3; ++i) {
        const auto chunk = patternChunk(i);
        ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), data);
}

struct BadTarget {
    const char* label;
    std::string name;
    uint32_t tag;
    int32_t status;
};

TEST(RiffStream, BadTargetsGiveTheirStatusAndOpenRefusesWithoutMakingAFile)
{
    const BadTarget cases[] = {
        {"empty name", "", WAVE_FORMAT_PCM, unaRiffStream::statusBadName},
        {"blanks", "   ", WAVE_FORMAT_PCM, unaRiffStream::statusBadName},
        {"blanks and control characters", " \t\r\n\x01 ", WAVE_FORMAT_PCM, unaRiffStream::statusBadName},
        {"compressed tag", "x.wav", 0x55, unaRiffStream::statusNoCodec},
        {"float tag", "y.wav", WAVE_FORMAT_IEEE_FLOAT, unaRiffStream::statusNoCodec},
    };
    for (const BadTarget& c : cases) {
        SCOPED_TRACE(c.label);
        RiffTempDir dir;
        // Relative names would land in the working folder, so they are placed in the temp folder
        // unless they are blank.
        const bool blank = c.status == unaRiffStream::statusBadName;
        auto writer = makeWriter(blank ? c.name : dir.path(c.name), systemFormat(), c.tag);
        EXPECT_EQ(writer->status(), c.status);
        EXPECT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
        EXPECT_FALSE(writer->isOpen());
        EXPECT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
        writer.reset();
        EXPECT_TRUE(dir.isEmpty());
    }
}

TEST(RiffStream, BlankNameCreatesNothingInTheWorkingFolder)
{
    RiffTempDir dir;
    riff_test::WorkingDirGuard cwd(dir.root());
    auto writer = makeWriter("  ");
    EXPECT_EQ(writer->status(), unaRiffStream::statusBadName);
    EXPECT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
    writer.reset();
    EXPECT_TRUE(dir.isEmpty());
}

TEST(RiffStream, FolderThatDoesNotExistFailsAtOpen)
{
    RiffTempDir dir;
    auto writer = makeWriter(dir.path("missing/sub/x.wav"));
    EXPECT_EQ(writer->status(), unaRiffStream::statusReady); // the name itself is fine
    EXPECT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
    EXPECT_FALSE(writer->isOpen());
    EXPECT_EQ(writer->write(patternChunk(0).data(), chunkBytes), 0u);
    writer.reset();
    EXPECT_TRUE(dir.isEmpty());
}

TEST(RiffStream, FreeingAnOpenWriterStillPatchesTheSizes)
{
    RiffTempDir dir;
    const std::string path = dir.path("freed.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 2; ++i) {
        const auto chunk = patternChunk(i);
        ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    writer.reset(); // unaFree without close
    expectWav44(readFile(path), data);
}

struct FormatCase {
    const char* label;
    uint32_t channels;
    uint32_t bits;
    uint16_t tag;        // tag of the source record
    uint32_t recordSize; // n
    uint16_t fileTag;
};

TEST(RiffStream, FormatRecordFollowsTheChannelCount)
{
    const FormatCase cases[] = {
        {"mono 16-bit PCM", 1, 16, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM},
        {"stereo 8-bit PCM", 2, 8, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM},
        {"mono 32-bit float", 1, 32, WAVE_FORMAT_IEEE_FLOAT, 18, WAVE_FORMAT_IEEE_FLOAT},
        {"3 channels 16-bit PCM", 3, 16, WAVE_FORMAT_PCM, 40, WAVE_FORMAT_EXTENSIBLE},
        {"6 channels 24-bit PCM", 6, 24, WAVE_FORMAT_PCM, 40, WAVE_FORMAT_EXTENSIBLE},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.label);
        RiffTempDir dir;
        WAVEFORMATEX src{};
        fillPCMFormat(src, 44100, c.bits, c.channels);
        src.wFormatTag = c.tag;
        auto writer = makeWriter(dir.path("f.wav"), src);
        ASSERT_EQ(writer->status(), unaRiffStream::statusReady);
        ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
        const uint32_t blockAlign = c.channels * c.bits / 8;
        const auto chunk = patternChunk(7, blockAlign * 10);
        ASSERT_EQ(writer->write(chunk.data(), static_cast<uint32_t>(chunk.size())), chunk.size());
        ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);

        const auto file = readFile(dir.path("f.wav"));
        const uint32_t n = c.recordSize;
        ASSERT_EQ(file.size(), 28 + n + chunk.size());
        EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "fmt ");
        EXPECT_EQ(le32(file, 16), n);
        EXPECT_EQ(le16(file, 20), c.fileTag);
        EXPECT_EQ(le16(file, 22), c.channels);
        EXPECT_EQ(le32(file, 24), 44100u);
        EXPECT_EQ(le32(file, 28), 44100u * blockAlign);
        EXPECT_EQ(le16(file, 32), blockAlign);
        EXPECT_EQ(le16(file, 34), c.bits);
        if (n >= 18) {
            EXPECT_EQ(le16(file, 36), n - 18) << "cbSize";
        }
        EXPECT_EQ(std::string(file.begin() + 20 + n, file.begin() + 24 + n), "data");
        EXPECT_EQ(le32(file, 24 + n), chunk.size());
        EXPECT_EQ(le32(file, 4), file.size() - 8);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), file.begin() + 28 + n));
    }
}

TEST(RiffStream, ThreeChannelsWriteTheFullExtensibleRecord)
{
    RiffTempDir dir;
    WAVEFORMATEX src{};
    fillPCMFormat(src, 48000, 16, 3);
    auto writer = makeWriter(dir.path("3ch.wav"), src);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);

    // clang-format off
    const std::vector<uint8_t> fmt = {
        'f', 'm', 't', ' ', 40, 0, 0, 0,
        0xFE, 0xFF, 3, 0,                                        // extensible, 3 channels
        0x80, 0xBB, 0, 0, 0x00, 0x65, 0x04, 0,                   // 48000 Hz, 288000 bytes per second
        6, 0, 16, 0, 22, 0,                                      // block align, bits, cbSize
        16, 0, 7, 0, 0, 0,                                       // valid bits, mask FL | FR | FC
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,          // sub-format PCM
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 0, 0, 0, 0,
    };
    // clang-format on
    const auto file = readFile(dir.path("3ch.wav"));
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 12, file.end()), fmt);
    EXPECT_EQ(le32(file, 4), 60u);
}

TEST(RiffStream, ChunksFromAProducerThreadArriveInOrder)
{
    RiffTempDir dir;
    const std::string path = dir.path("order.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);

    constexpr uint32_t chunks = 200;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < chunks; ++i) {
        const auto chunk = patternChunk(i);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    std::atomic<uint32_t> taken{0};
    std::thread producer([&] {
        // The mixer's timer thread hands over one chunk at a time.
        for (uint32_t i = 0; i < chunks; ++i)
            taken += writer->write(data.data() + i * chunkBytes, chunkBytes);
    });
    producer.join();
    EXPECT_EQ(taken.load(), chunks * chunkBytes);
    EXPECT_EQ(writer->streamSize(), chunks * chunkBytes);
    EXPECT_EQ(writer->getPosition(), int64_t(chunks) * chunkBytes) << "position counts bytes";
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), data);
}

TEST(RiffStream, WritesOutsideOpenAreRefusedAndLeaveTheFileAlone)
{
    RiffTempDir dir;
    const std::string path = dir.path("closed.wav");
    const std::vector<uint8_t> old(100, 0x55);
    riff_test::writeFile(path, old);
    auto writer = makeWriter(path);
    const auto chunk = patternChunk(1);
    EXPECT_EQ(writer->write(chunk.data(), chunkBytes), 0u) << "before open";
    EXPECT_EQ(readFile(path), old);

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->write(chunk.data(), chunkBytes), 0u) << "after close";
    EXPECT_EQ(writer->streamSize(), chunkBytes);
    expectWav44(readFile(path), chunk);
}

TEST(RiffStream, OpeningAgainStartsTheFileOver)
{
    RiffTempDir dir;
    const std::string path = dir.path("again.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    for (uint32_t i = 0; i < 3; ++i)
        writer->write(patternChunk(i).data(), chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->streamSize(), 0u);
    const auto chunk = patternChunk(9);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), chunk);
}

TEST(RiffStream, OddDataGetsAPadByteOutsideTheDataSize)
{
    RiffTempDir dir;
    const std::string path = dir.path("odd.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    const std::vector<uint8_t> data = {1, 2, 3};
    ASSERT_EQ(writer->write(data.data(), 3), 3u);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    const auto file = readFile(path);
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(le32(file, 4), 40u);
    EXPECT_EQ(le32(file, 40), 3u);
    EXPECT_EQ(file[47], 0);
}

TEST(RiffStream, LargestDataFollowsTheFileLimit)
{
    // 2^31 - 1 bytes in all; odd data would need one byte more for its pad.
    EXPECT_EQ(unaRiffStream::maxDataBytes(44), 2147483602u);
    EXPECT_EQ(unaRiffStream::maxDataBytes(45), 2147483602u);
    EXPECT_EQ(unaRiffStream::maxDataBytes(68), 2147483578u);
    EXPECT_EQ(unaRiffStream::maxDataBytes(0x7FFFFFFF), 0u);
}

TEST(RiffStream, AppendingStopsAtTheLimitAndTheFileStaysValid)
{
    RiffTempDir dir;
    const std::string path = dir.path("limit.wav");
    auto writer = makeWriter(path);
    writer->setDataLimitBytes(3 * chunkBytes + 100);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 3; ++i) {
        const auto chunk = patternChunk(i);
        ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(writer->write(patternChunk(3).data(), chunkBytes), 0u) << "would pass the limit";
    EXPECT_EQ(writer->write(patternChunk(4).data(), 50), 0u) << "would fit, but appending has stopped";
    EXPECT_EQ(writer->streamSize(), 3 * chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), data);

    // The next recording starts with appending allowed again.
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->write(patternChunk(5).data(), chunkBytes), chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), patternChunk(5));
}

TEST(RiffStream, AWriteTheSystemCutsShortIsOverwrittenByTheNext)
{
    RiffTempDir dir;
    const std::string path = dir.path("short.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 2; ++i) {
        const auto chunk = patternChunk(i);
        ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    {
        // The system lets the file grow by 1001 bytes more only: the third chunk is cut short.
        riff_test::FileSizeLimit limit(44 + 2 * chunkBytes + 1001);
        EXPECT_EQ(writer->write(patternChunk(2).data(), chunkBytes), 0u);
    }
    EXPECT_EQ(riff_test::fileSize(path), 44 + 2 * chunkBytes + 1001) << "the cut write left bytes behind";
    const auto chunk = patternChunk(3);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
    data.insert(data.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), data);
}

TEST(RiffStream, RetargetingAnOpenWriterCompletesItsFile)
{
    RiffTempDir dir;
    auto writer = makeWriter(dir.path("first.wav"));
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    const auto chunk = patternChunk(1);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);

    EXPECT_EQ(writer->assignRIFileWriteSrc(dir.path("second.wav"), systemFormat(), WAVE_FORMAT_PCM),
              unaRiffStream::statusReady);
    EXPECT_FALSE(writer->isOpen());
    EXPECT_EQ(writer->fileName(), dir.path("second.wav"));
    expectWav44(readFile(dir.path("first.wav")), chunk);
    EXPECT_EQ(riff_test::fileSize(dir.path("second.wav")), 0u) << "made empty, filled at open";

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(dir.path("second.wav")), {});
}

TEST(RiffStream, QueuedInputIsWrittenByTheDeviceThreadAndFlushWaitsForIt)
{
    RiffTempDir dir;
    const std::string path = dir.path("queued.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 4; ++i) {
        const auto chunk = patternChunk(i);
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    // Whatever lands in the input stream is taken chunk by chunk on the device's own thread.
    ASSERT_EQ(writer->inStream()->write(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_TRUE(writer->flush(true));
    const uint64_t start = timeMark();
    while (writer->streamSize() < data.size() && timeElapsed(start) < 5000)
        platform::sleepMs(5);
    EXPECT_EQ(writer->streamSize(), data.size());
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(path), data);
}

TEST(RiffStream, CloseRacingAProducerKeepsSizesAndDataInStep)
{
    RiffTempDir dir;
    const std::string path = dir.path("race.wav");
    auto writer = makeWriter(path);
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> written{0};
    std::thread producer([&] {
        uint32_t i = 0;
        while (!stop.load()) {
            const auto chunk = patternChunk(i % 50);
            if (writer->write(chunk.data(), chunkBytes) == chunkBytes) {
                written += chunkBytes;
                ++i;
            }
            std::this_thread::yield();
        }
    });
    while (written.load() < 20 * chunkBytes)
        platform::sleepMs(1);
    EXPECT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    stop = true;
    producer.join();

    // Every write that was taken is in the file and counted; none was taken after close.
    const uint32_t taken = written.load();
    const auto file = readFile(path);
    ASSERT_EQ(file.size(), 44 + taken);
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(le32(file, 40), taken);
    EXPECT_EQ(writer->streamSize(), taken);
    for (uint32_t k = 0; k * chunkBytes < taken; ++k) {
        const auto chunk = patternChunk(k % 50);
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), file.begin() + 44 + k * chunkBytes)) << "chunk " << k;
    }
}

} // namespace
