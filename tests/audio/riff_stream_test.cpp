// The WAV file writer: header layout, size patching, truncation, bad targets, size limit, data
// order, the queue between write() and the device thread, and close racing a producer, on real
// files in a temporary folder.

#include "audio/riff_file_support.h"
#include "audio/unaRiffStream.h"
#include "audio/unaWaveFormat.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using riff_test::le16;
using riff_test::le32;
using riff_test::readFile;

// 44100 / 50 gives 882 samples of 2 bytes each, so 1764 bytes. The header test compares this with
// the writer's own chunkSize(), and the queue test relies on 50 chunks making one second.
constexpr uint32_t chunkBytes = 1764; // 20 ms of 16-bit mono at 44100 Hz
constexpr int32_t openTimeout = 10002;
constexpr int32_t closeTimeout = 10012;

// Gives a 16-byte format record and so a 44-byte header. expectWav44 reads its fields at fixed
// offsets and fits only files written in a format like this.
WAVEFORMATEX systemFormat()
{
    WAVEFORMATEX f{};
    fillPCMFormat(f, 44100, 16, 1);
    return f;
}

// Returns a writer that is not open yet; the returned pointer owns it, so reset() frees it. The
// tag is separate from format.wFormatTag: a float format with a PCM tag is accepted, while a float
// tag gives statusNoCodec.
unaPtr<unaRiffStream> makeWriter(const std::string& path, const WAVEFORMATEX& format = systemFormat(),
                                 uint32_t tag = WAVE_FORMAT_PCM)
{
    return unaPtr<unaRiffStream>(unaCreate<unaRiffStream>(path, format, tag));
}

/// One chunk whose 16-bit samples tell the chunk apart from every other: index * 1000 + i.
std::vector<uint8_t> patternChunk(uint32_t index, uint32_t bytes = chunkBytes)
{
    std::vector<uint8_t> chunk(bytes);
    // The bound i + 1 < bytes keeps both byte stores inside the chunk. With an odd size the last
    // byte keeps the 0 it was created with.
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        // The cast wraps modulo 65536: chunk 66 starts at 66000, stored as 464. Two chunks of one
        // size are equal only when their indexes differ by a multiple of 8192, since 8192 * 1000
        // is a multiple of 65536. Tests must keep their indexes below that to notice swapped
        // chunks.
        const auto v = static_cast<uint16_t>(index * 1000 + i / 2);
        chunk[i] = static_cast<uint8_t>(v);
        chunk[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return chunk;
}

/// Checks that the file is a complete WAV with a 44-byte header holding exactly `data`.
void expectWav44(const std::vector<uint8_t>& file, const std::vector<uint8_t>& data)
{
    // Odd data is followed by one pad byte, so 3 bytes of data make a file of 48. This check has
    // to be fatal: le32 tolerates a short file, but the std::equal below would read past its end.
    ASSERT_EQ(file.size(), 44 + data.size() + (data.size() & 1));
    // The RIFF size counts everything after its own field, pad byte included, while the data size
    // below leaves the pad out.
    EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
    EXPECT_EQ(le32(file, 40), data.size()) << "data size";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 44)) << "data bytes";
}

/// A writer on a file in a temporary folder, and the data its writes should leave in the file.
class RiffStream : public ::testing::Test {
protected:
    /// Makes the writer for the file name in dir and opens it (startDevice: with its thread).
    void openWriter(const char* name, bool startDevice = true)
    {
        path = dir.path(name);
        writer = makeWriter(path);
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the fixture's helpers in ASSERT_NO_FATAL_FAILURE when later steps need an open
        // writer.
        ASSERT_EQ(writer->open(false, openTimeout, 0, startDevice), MMSYSERR_NOERROR);
    }
    /// Writes the pattern chunks first .. last - 1, checks that each is taken whole and adds it to data.
    void writeChunks(uint32_t first, uint32_t last)
    {
        for (uint32_t i = first; i < last; ++i) {
            const auto chunk = patternChunk(i);
            ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes) << "chunk " << i;
            // Reached only after the whole chunk was taken, so data matches what the writer has
            // accepted. Tests that expect a chunk to be lost call write() directly and leave data
            // alone.
            data.insert(data.end(), chunk.begin(), chunk.end());
        }
    }
    /// Closes the writer and checks that the file is a complete WAV holding exactly data.
    void closeAndExpectData()
    {
        ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
        expectWav44(readFile(path), data);
    }

    // Declared before writer because members are destroyed in reverse order: a writer that a test
    // leaves open is freed, and finishes its file, while the folder object still exists.
    TempDir dir;
    std::string path;
    unaPtr<unaRiffStream> writer;
    std::vector<uint8_t> data;
};

// Reads the file while the writer is still open, so it also shows that open() itself puts the
// complete header on disk, before any data and without a flush.
TEST_F(RiffStream, HeaderOfTheSystemFormatByteForByte)
{
    writer = makeWriter(dir.path("a.wav"));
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
    // streamSize() counts data bytes only; the 44 header bytes already in the file do not show up
    // in it.
    EXPECT_EQ(writer->streamSize(), 0u);
}

TEST_F(RiffStream, OpenAndCloseWithoutDataGivesAnEmptyValidFile)
{
    writer = makeWriter(dir.path("empty.wav"));
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_FALSE(writer->isOpen());

    const auto file = readFile(dir.path("empty.wav"));
    ASSERT_EQ(file.size(), 44u);
    // With no data the RIFF size is the header less its first 8 bytes: 44 - 8 = 36.
    EXPECT_EQ(le32(file, 4), 36u);
    EXPECT_EQ(le32(file, 40), 0u);
}

TEST_F(RiffStream, ConstructionKeepsAnExistingFileAndOpenTruncatesIt)
{
    // Longer than the new recording, which takes 44 + 3 * 1764 = 5336 bytes. If open() did not
    // truncate, the old tail would remain and the size check at the end would fail.
    const std::vector<uint8_t> old(10000, 0xAA);
    riff_test::writeFile(dir.path("long.wav"), old);

    path = dir.path("long.wav");
    writer = makeWriter(path);
    EXPECT_EQ(readFile(path), old) << "construction must not change the file";

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 3));
    closeAndExpectData();
}

struct BadTarget {
    const char* label;
    std::string name;
    uint32_t tag;
    int32_t status;
};

// A refused target is known from construction on through status(), and open() then reports it as
// an invalid parameter. Closing a writer that never opened still counts as success.
TEST_F(RiffStream, BadTargetsGiveTheirStatusAndOpenRefusesWithoutMakingAFile)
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
        TempDir caseDir;
        // Relative names would land in the working folder, so they are placed in the temp folder
        // unless they are blank.
        const bool blank = c.status == unaRiffStream::statusBadName;
        // A blank name has to be passed bare, because putting a folder in front would turn it into
        // a name that is not blank.
        auto caseWriter = makeWriter(blank ? c.name : caseDir.path(c.name), systemFormat(), c.tag);
        EXPECT_EQ(caseWriter->status(), c.status);
        EXPECT_EQ(caseWriter->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
        EXPECT_FALSE(caseWriter->isOpen());
        EXPECT_EQ(caseWriter->close(closeTimeout), MMSYSERR_NOERROR);
        // Freed before the folder is looked at, so a file made by open(), close() or the
        // destructor would be noticed.
        caseWriter.reset();
        EXPECT_TRUE(caseDir.isEmpty());
    }
}

TEST_F(RiffStream, BlankNameCreatesNothingInTheWorkingFolder)
{
    // A relative name resolves against the working folder, so the temp folder is made the working
    // folder to catch a stray file. The guard is a local and restores the old folder before the
    // fixture's dir is destroyed.
    riff_test::WorkingDirGuard cwd(dir.root());
    writer = makeWriter("  ");
    EXPECT_EQ(writer->status(), unaRiffStream::statusBadName);
    EXPECT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
    writer.reset();
    EXPECT_TRUE(dir.isEmpty());
}

// Construction judges only the name; whether the folder exists shows first when open() tries to
// make the file. The final check also proves that open() does not create the absent folders.
TEST_F(RiffStream, FolderThatDoesNotExistFailsAtOpen)
{
    writer = makeWriter(dir.path("missing/sub/x.wav"));
    EXPECT_EQ(writer->status(), unaRiffStream::statusReady); // the name itself is fine
    EXPECT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_INVALPARAM);
    EXPECT_FALSE(writer->isOpen());
    // The temporary chunk lives until the end of the full expression, so its data pointer stays
    // valid during the call.
    EXPECT_EQ(writer->write(patternChunk(0).data(), chunkBytes), 0u);
    writer.reset();
    EXPECT_TRUE(dir.isEmpty());
}

TEST_F(RiffStream, FreeingAnOpenWriterStillPatchesTheSizes)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("freed.wav"));
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 2));
    // The device thread may not have appended both chunks yet, so freeing has to drain the queue
    // as well as patch the sizes.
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

// One or two channels keep the source tag, with a record of 16 bytes for PCM and 18 for float. The
// cases with three or more channels switch to the extensible record of 40 bytes, whatever tag the
// source carries in the table.
TEST_F(RiffStream, FormatRecordFollowsTheChannelCount)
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
        TempDir caseDir;
        WAVEFORMATEX src{};
        fillPCMFormat(src, 44100, c.bits, c.channels);
        // Set after fillPCMFormat so that the tag of the case is the one that stays in the record.
        src.wFormatTag = c.tag;
        auto caseWriter = makeWriter(caseDir.path("f.wav"), src);
        ASSERT_EQ(caseWriter->status(), unaRiffStream::statusReady);
        ASSERT_EQ(caseWriter->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
        const uint32_t blockAlign = c.channels * c.bits / 8;
        // Ten whole frames: 6 channels of 24 bits have a block align of 18 and give 180 bytes. A
        // multiple of ten is even, so no pad byte enters the size check below.
        const auto chunk = patternChunk(7, blockAlign * 10);
        ASSERT_EQ(caseWriter->write(chunk.data(), static_cast<uint32_t>(chunk.size())), chunk.size());
        ASSERT_EQ(caseWriter->close(closeTimeout), MMSYSERR_NOERROR);

        const auto file = readFile(caseDir.path("f.wav"));
        const uint32_t n = c.recordSize;
        // 28 is the 12-byte RIFF head plus two 8-byte chunk heads. Records of 16, 18 and 40 bytes
        // put the data at offsets 44, 46 and 68.
        ASSERT_EQ(file.size(), 28 + n + chunk.size());
        EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "fmt ");
        EXPECT_EQ(le32(file, 16), n);
        EXPECT_EQ(le16(file, 20), c.fileTag);
        EXPECT_EQ(le16(file, 22), c.channels);
        EXPECT_EQ(le32(file, 24), 44100u);
        EXPECT_EQ(le32(file, 28), 44100u * blockAlign);
        EXPECT_EQ(le16(file, 32), blockAlign);
        EXPECT_EQ(le16(file, 34), c.bits);
        // A 16-byte record ends before cbSize, and offset 36 then holds the data chunk's id. For
        // the others the field counts the bytes after itself: 0 for n = 18 and 22 for n = 40.
        if (n >= 18) {
            EXPECT_EQ(le16(file, 36), n - 18) << "cbSize";
        }
        EXPECT_EQ(std::string(file.begin() + 20 + n, file.begin() + 24 + n), "data");
        EXPECT_EQ(le32(file, 24 + n), chunk.size());
        EXPECT_EQ(le32(file, 4), file.size() - 8);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), file.begin() + 28 + n));
    }
}

TEST_F(RiffStream, ThreeChannelsWriteTheFullExtensibleRecord)
{
    WAVEFORMATEX src{};
    fillPCMFormat(src, 48000, 16, 3);
    writer = makeWriter(dir.path("3ch.wav"), src);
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
    // 12 + 8 + 40 + 8 = 68 bytes. The comparison below starts at offset 12, so the RIFF size is
    // checked separately as 68 - 8 = 60.
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 12, file.end()), fmt);
    EXPECT_EQ(le32(file, 4), 60u);
}

TEST_F(RiffStream, ChunksFromAProducerThreadArriveInOrder)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("order.wav"));

    constexpr uint32_t chunks = 200;
    // All chunks are built before the thread starts, so the producer only reads data and needs no
    // lock. The 352800 bytes are four seconds of sound, far below the queue bound, so no write is
    // refused even if the device thread lags.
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
    // Called after the join, when no more writes can come in. It returns once the queue is in the
    // file, which makes the exact counts below hold.
    EXPECT_TRUE(writer->flush(true));
    EXPECT_EQ(writer->streamSize(), chunks * chunkBytes) << "flush leaves nothing queued";
    EXPECT_EQ(writer->getPosition(), int64_t(chunks) * chunkBytes) << "position counts bytes";
    closeAndExpectData();
}

TEST_F(RiffStream, WritesOutsideOpenAreRefusedAndLeaveTheFileAlone)
{
    path = dir.path("closed.wav");
    const std::vector<uint8_t> old(100, 0x55);
    riff_test::writeFile(path, old);
    writer = makeWriter(path);
    const auto chunk = patternChunk(1);
    EXPECT_EQ(writer->write(chunk.data(), chunkBytes), 0u) << "before open";
    EXPECT_EQ(readFile(path), old);

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->write(chunk.data(), chunkBytes), 0u) << "after close";
    // streamSize() keeps its value after close(), and the refused write does not add to it.
    EXPECT_EQ(writer->streamSize(), chunkBytes);
    expectWav44(readFile(path), chunk);
}

TEST_F(RiffStream, OpeningAgainStartsTheFileOver)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("again.wav"));
    // These chunks are not added to data because the second open() discards them. They make the
    // first file longer than the second, so left-over bytes would break the final size check.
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

TEST_F(RiffStream, OddDataGetsAPadByteOutsideTheDataSize)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("odd.wav"));
    const std::vector<uint8_t> odd = {1, 2, 3};
    ASSERT_EQ(writer->write(odd.data(), 3), 3u);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    const auto file = readFile(path);
    // 44 + 3 + 1 = 48 bytes. The RIFF size of 40 includes the pad byte, the data size of 3 does
    // not.
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(le32(file, 4), 40u);
    EXPECT_EQ(le32(file, 40), 3u);
    EXPECT_EQ(file[47], 0);
}

TEST_F(RiffStream, LargestDataFollowsTheFileLimit)
{
    // 2^31 - 1 bytes in all; odd data would need one byte more for its pad.
    EXPECT_EQ(unaRiffStream::maxDataBytes(44), 2147483602u);
    // 2147483647 - 45 is 2147483602, already even. A 44-byte header leaves 2147483603, which is
    // rounded down to the same even number so that the pad byte can never pass the limit.
    EXPECT_EQ(unaRiffStream::maxDataBytes(45), 2147483602u);
    EXPECT_EQ(unaRiffStream::maxDataBytes(68), 2147483578u);
    EXPECT_EQ(unaRiffStream::maxDataBytes(0x7FFFFFFF), 0u);
}

struct LimitCase {
    const char* label;
    uint32_t limitBytes;
    std::vector<uint32_t> writeBytes;
    uint32_t keptWrites; // the first writes that fit; everything after the first misfit is dropped
};

// In the first case the limit is 5392: three chunks make 5292, the fourth does not fit, and the 50
// bytes after it are dropped although 5342 would. Stopping for good after the first misfit keeps
// the recording free of a gap in its middle.
TEST_F(RiffStream, AppendingStopsAtTheLimitWithWholeWritesAndTheFileStaysValid)
{
    const LimitCase cases[] = {
        {"chunks, then a small write that would fit",
         3 * chunkBytes + 100,
         {chunkBytes, chunkBytes, chunkBytes, chunkBytes, 50},
         3},
        {"writes that are not chunks", 2500, {1000, 1000, 1000, 400}, 2},
        {"a write longer than a chunk", 4 * chunkBytes, {3 * chunkBytes, 2 * chunkBytes, 2}, 1},
        {"exactly at the limit", 2 * chunkBytes, {chunkBytes, chunkBytes, 2}, 2},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir caseDir;
        const std::string casePath = caseDir.path("limit.wav");
        auto caseWriter = makeWriter(casePath);
        caseWriter->setDataLimitBytes(c.limitBytes);
        ASSERT_EQ(caseWriter->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
        std::vector<uint8_t> kept;
        for (size_t k = 0; k < c.writeBytes.size(); ++k) {
            const auto block = patternChunk(static_cast<uint32_t>(k), c.writeBytes[k]);
            // Queued in any case: the limit is applied where the file is written.
            ASSERT_EQ(caseWriter->write(block.data(), c.writeBytes[k]), c.writeBytes[k]);
            if (k < c.keptWrites)
                kept.insert(kept.end(), block.begin(), block.end());
        }
        ASSERT_EQ(caseWriter->close(closeTimeout), MMSYSERR_NOERROR);
        // Dropped writes were accepted by write() but are not counted here, so streamSize() and
        // not the sum of the write results tells what the file holds.
        EXPECT_EQ(caseWriter->streamSize(), kept.size());
        expectWav44(readFile(casePath), kept);

        // The next recording starts with appending allowed again.
        caseWriter->setDataLimitBytes(0xFFFFFFFF);
        // One chunk of 1764 bytes is below every limit in the table, so the second recording
        // succeeds only if open() also clears the stop that the first one ran into.
        ASSERT_EQ(caseWriter->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
        EXPECT_EQ(caseWriter->write(patternChunk(5).data(), chunkBytes), chunkBytes);
        ASSERT_EQ(caseWriter->close(closeTimeout), MMSYSERR_NOERROR);
        expectWav44(readFile(casePath), patternChunk(5));
    }
}

TEST_F(RiffStream, AWriteTheSystemCutsShortIsOverwrittenByTheNext)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("short.wav"));
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 2));
    // The first two chunks must be in the file before the limit applies; otherwise the loss could
    // hit them instead of the third.
    ASSERT_TRUE(writer->flush(true));
    {
        // The system lets the file grow by 1001 bytes more only: the third chunk is cut short.
        // write() only queues it, so it is taken; the loss happens when it is appended, which
        // flush makes happen while the limit holds. Nothing reports it back.
        riff_test::FileSizeLimit limit(44 + 2 * chunkBytes + 1001);
        EXPECT_EQ(writer->write(patternChunk(2).data(), chunkBytes), chunkBytes);
        ASSERT_TRUE(writer->flush(true));
    }
    // Only whole appends count: the file is 4573 bytes long, but streamSize() stays at 3528.
    EXPECT_EQ(writer->streamSize(), 2 * chunkBytes);
    EXPECT_EQ(riff_test::fileSize(path), 44 + 2 * chunkBytes + 1001) << "the cut write left bytes behind";
    // The limit is lifted by now. Chunk 3 goes to offset 44 + 3528 = 3572 and ends at 5336, which
    // covers the 1001 bytes left behind. Chunk 2 was never added to data, so the closing check
    // fails if a trace of it remains.
    ASSERT_NO_FATAL_FAILURE(writeChunks(3, 4));
    closeAndExpectData();
}

TEST_F(RiffStream, RetargetingAnOpenWriterCompletesItsFile)
{
    writer = makeWriter(dir.path("first.wav"));
    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    const auto chunk = patternChunk(1);
    ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes);

    // Re-targeting does the work of close() on the old file first: the queued chunk is appended
    // and the sizes are patched before the writer takes the new name.
    EXPECT_EQ(writer->assignRIFileWriteSrc(dir.path("second.wav"), systemFormat(), WAVE_FORMAT_PCM),
              unaRiffStream::statusReady);
    EXPECT_FALSE(writer->isOpen());
    EXPECT_EQ(writer->fileName(), dir.path("second.wav"));
    expectWav44(readFile(dir.path("first.wav")), chunk);
    // fileSize() gives all ones for a file that does not exist, so 0 proves that the new file was
    // made.
    EXPECT_EQ(riff_test::fileSize(dir.path("second.wav")), 0u) << "made empty, filled at open";

    ASSERT_EQ(writer->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    expectWav44(readFile(dir.path("second.wav")), {});
}

TEST_F(RiffStream, TheDeviceThreadAppendsWhatWriteQueued)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("queued.wav"));
    const uint32_t deviceThread = writer->getThreadId();
    ASSERT_NE(deviceThread, 0u);
    // Were the two ids equal, the later check of lastAppendThreadId() could not tell the device
    // thread from this one.
    ASSERT_NE(deviceThread, platform::currentThreadId());
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 4));
    // No flush and no close: the device thread wakes on the queued data and appends it.
    const uint64_t start = timeMark();
    // Polls because the append happens on another thread at a time of its choosing. The bound of
    // 5000 makes a thread that never wakes fail the checks below instead of hanging the test.
    while (writer->streamSize() < data.size() && timeElapsed(start) < 5000)
        platform::sleepMs(2);
    EXPECT_EQ(writer->streamSize(), data.size());
    EXPECT_EQ(writer->lastAppendThreadId(), deviceThread) << "appended by the writer's own thread";
    EXPECT_EQ(writer->getDataAvailable(true), 0u);
    closeAndExpectData();
}

TEST_F(RiffStream, WriteOnlyQueuesAndFlushOrCloseAppendTheQueue)
{
    // Opened without its device thread, the writer shows where each byte goes.
    ASSERT_NO_FATAL_FAILURE(openWriter("held.wav", false));
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 3));
    EXPECT_EQ(riff_test::fileSize(path), 44u) << "write touched the file";
    EXPECT_EQ(writer->streamSize(), 0u);
    EXPECT_EQ(writer->getDataAvailable(true), 3 * chunkBytes);

    // Returns true although nothing was appended: only flush(true) moves the queue to the file
    // here, as no device thread is running.
    EXPECT_TRUE(writer->flush(false));
    EXPECT_EQ(writer->getDataAvailable(true), 3 * chunkBytes) << "flush without waiting drops nothing";

    EXPECT_TRUE(writer->flush(true));
    EXPECT_EQ(writer->streamSize(), 3 * chunkBytes);
    EXPECT_EQ(riff_test::fileSize(path), 44 + 3 * chunkBytes);
    EXPECT_EQ(writer->lastAppendThreadId(), platform::currentThreadId()) << "flush appends on its caller";

    // What is still queued at close goes in before the sizes are patched.
    for (uint32_t i = 3; i < 6; ++i) {
        // The sizes are 1758, 1756 and 1754 bytes, so the queue has to hand on writes that do not
        // line up with its chunk size.
        const auto chunk = patternChunk(i, chunkBytes - 2 * i); // writes of other sizes stay whole
        ASSERT_EQ(writer->write(chunk.data(), static_cast<uint32_t>(chunk.size())), chunk.size());
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(writer->streamSize(), 3 * chunkBytes);
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->streamSize(), data.size());
    expectWav44(readFile(path), data);
}

TEST_F(RiffStream, TheQueueHoldsLessThanSixtySecondsAndRefusesWholeWritesBeyond)
{
    path = dir.path("bound.wav");
    writer = makeWriter(path);
    EXPECT_EQ(writer->queueLimitBytes(), 60u * 50 * chunkBytes);
    // Opened without the device thread, so nothing drains the queue while it fills and the count
    // of accepted writes is exact.
    ASSERT_EQ(writer->open(false, openTimeout, 0, false), MMSYSERR_NOERROR);
    const auto chunk = patternChunk(1);
    // The bound of 5292000 bytes is 3000 chunks. After 2999 of them one more would reach it
    // exactly, and that is already refused.
    const uint32_t fit = writer->queueLimitBytes() / chunkBytes - 1; // the queue stays below the bound
    for (uint32_t i = 0; i < fit; ++i)
        ASSERT_EQ(writer->write(chunk.data(), chunkBytes), chunkBytes) << "write " << i;
    EXPECT_EQ(writer->write(chunk.data(), chunkBytes), 0u) << "queue full";
    // The refused write is counted in full, and none of its bytes entered the queue.
    EXPECT_EQ(writer->inOverloadTotal(), int64_t(chunkBytes));
    ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    EXPECT_EQ(writer->streamSize(), fit * chunkBytes);
    const auto file = readFile(path);
    ASSERT_EQ(file.size(), 44 + size_t(fit) * chunkBytes);
    EXPECT_EQ(le32(file, 40), fit * chunkBytes);
}

TEST_F(RiffStream, CloseEndsAndKeepsTheSizesTrueWhenTheDiskFailsDuringItsDrain)
{
    ASSERT_NO_FATAL_FAILURE(openWriter("full.wav", false));
    ASSERT_NO_FATAL_FAILURE(writeChunks(0, 2)); // what the file keeps
    // Queued but left out of data, because these six chunks are the ones expected to be lost.
    for (uint32_t i = 2; i < 8; ++i)
        ASSERT_EQ(writer->write(patternChunk(i).data(), chunkBytes), chunkBytes);
    {
        // Room for two chunks and part of the third: the rest of the queue fails at close.
        riff_test::FileSizeLimit limit(44 + 2 * chunkBytes + 1001);
        // Success here does not mean that all queued data was saved: close() drains what it can
        // and patches the sizes, which lie within the limit. Only streamSize() shows the loss.
        ASSERT_EQ(writer->close(closeTimeout), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(writer->streamSize(), data.size());
    const auto file = readFile(path);
    // At least, not exactly: the cut third chunk may leave bytes after the counted data. That is
    // why expectWav44, which demands an exact size, is not used.
    ASSERT_GE(file.size(), 44 + data.size());
    EXPECT_EQ(le32(file, 4), 36 + data.size()) << "RIFF size counts the data in the file";
    EXPECT_EQ(le32(file, 40), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 44));
}

enum class Ending { close, retarget };

struct RaceCase {
    const char* label;
    Ending ending;
    // A lower bound only: the producer goes on writing while the ending starts, so more chunks may
    // be accepted than this.
    uint32_t chunksBeforeEnd;
};

TEST_F(RiffStream, WritesRacingCloseAreEitherInTheFileOrRefused)
{
    const RaceCase cases[] = {
        {"close soon after open", Ending::close, 2},
        {"close with a long recording", Ending::close, 300},
        {"re-targeting", Ending::retarget, 50},
    };
    for (const RaceCase& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
            TempDir caseDir;
            const std::string casePath = caseDir.path("race.wav");
            auto caseWriter = makeWriter(casePath);
            ASSERT_EQ(caseWriter->open(false, openTimeout, 0, true), MMSYSERR_NOERROR);
            std::atomic<bool> stop{false};
            std::atomic<uint32_t> accepted{0}; // whole writes accepted, in order
            std::thread producer([&] {
                uint32_t i = 0;
                // The index advances only when a whole chunk was taken, so a refused chunk is
                // tried again with the same index. The accepted chunks are therefore numbered
                // without gaps, which lets the check below rebuild them from their count alone.
                while (!stop.load()) {
                    const auto chunk = patternChunk(i % 1000);
                    if (caseWriter->write(chunk.data(), chunkBytes) == chunkBytes)
                        accepted.store(++i);
                    else if (!caseWriter->isOpen())
                        std::this_thread::yield();
                }
            });
            while (accepted.load() < c.chunksBeforeEnd)
                std::this_thread::yield();
            // Checks between the start of the producer and its join must not be fatal: leaving the
            // test with a joinable std::thread would end the whole process.
            if (c.ending == Ending::close)
                EXPECT_EQ(caseWriter->close(closeTimeout), MMSYSERR_NOERROR);
            else
                EXPECT_EQ(caseWriter->assignRIFileWriteSrc(caseDir.path("next.wav"), systemFormat(), WAVE_FORMAT_PCM),
                          unaRiffStream::statusReady);
            EXPECT_EQ(caseWriter->write(patternChunk(0).data(), chunkBytes), 0u) << "taken after close";
            platform::sleepMs(5); // the producer keeps trying while the writer is closed
            stop = true;
            // Joined before the count is read, so it is final, and before caseWriter is destroyed,
            // since the producer still calls into it.
            producer.join();

            // Every write that was accepted is in the file, whole and in order.
            const uint32_t taken = accepted.load();
            if (c.ending == Ending::close) {
                EXPECT_EQ(caseWriter->streamSize(), taken * chunkBytes); // re-targeting starts it over
            }
            const auto file = readFile(casePath);
            // The exact size tests both directions: an accepted write that got lost makes the file
            // shorter, a refused one that was written anyway makes it longer.
            ASSERT_EQ(file.size(), 44 + size_t(taken) * chunkBytes);
            EXPECT_EQ(le32(file, 4), file.size() - 8);
            EXPECT_EQ(le32(file, 40), taken * chunkBytes);
            for (uint32_t k = 0; k < taken; ++k) {
                // The same modulo as in the producer; chunks only repeat after 1000, so a lost or
                // swapped neighbour shows up as a mismatch.
                const auto chunk = patternChunk(k % 1000);
                ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), file.begin() + 44 + size_t(k) * chunkBytes))
                    << "chunk " << k;
            }
        }
    }
}

} // namespace
