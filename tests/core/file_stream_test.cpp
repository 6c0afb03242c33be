// unaFileStream on real files in a temporary folder: open and create, position rules, peeks,
// clear, loop, failures, and writers on several threads.

#include "core/unaFileStream.h"

#include "core/file_bytes_support.h"
#include "temp_dir_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The string is cut to the count that read returned, so a short read gives a short string and a
// refused one an empty string.
std::string readString(unaFileStream& s, int32_t size, bool remove)
{
    std::string out(static_cast<size_t>(size), '\0');
    out.resize(static_cast<size_t>(s.read(out.data(), size, remove)));
    return out;
}

// Returns the count the stream accepted, which is 0 when the block is refused.
int32_t writeString(unaFileStream& s, const std::string& text)
{
    return s.write(text.data(), static_cast<int32_t>(text.size()));
}

class UnaFileStreamTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string path(const std::string& name) const { return dir_.path(name); }

    TempDir dir_{"una_file_stream_test"};
};

// A file that was just created reports size 0 and position 0, which differs from the -1 that a
// stream without an open file gives for both.
TEST_F(UnaFileStreamTest, MissingFileIsCreatedEmpty)
{
    auto s = unaMakePtr<unaFileStream>(path("new.bin"));
    ASSERT_TRUE(s->isValid());
    EXPECT_EQ(s->fileName(), path("new.bin"));
    EXPECT_TRUE(fs::exists(path("new.bin")));
    EXPECT_EQ(fs::file_size(path("new.bin")), 0u);
    EXPECT_EQ(s->getSize(), 0);
    EXPECT_EQ(s->getPosition(), 0);
    EXPECT_TRUE(s->isEmpty());
}

TEST_F(UnaFileStreamTest, ExistingFileOpensWithItsContentAndClearTruncatesIt)
{
    writeBytes(path("old.bin"), "0123456789");
    auto s = unaMakePtr<unaFileStream>(path("old.bin"));
    ASSERT_TRUE(s->isValid());
    EXPECT_EQ(s->getSize(), 10);
    EXPECT_EQ(s->getPosition(), 0);
    EXPECT_EQ(readString(*s, 4, true), "0123");
    EXPECT_EQ(s->getAvailableSize(), 6);

    EXPECT_EQ(s->clear(), s.get());
    EXPECT_EQ(s->getSize(), 0);
    EXPECT_EQ(s->getPosition(), 0);
    // The size is taken from the file system, so this shows that clear shortened the file itself
    // and not only the stream's own figures.
    EXPECT_EQ(fs::file_size(path("old.bin")), 0u);
    EXPECT_EQ(writeString(*s, "ab"), 2);
    // The file is read through a second handle while the stream is still open, so written bytes
    // must already have left the stream.
    EXPECT_EQ(readBytes(path("old.bin")), "ab");
}

TEST_F(UnaFileStreamTest, WritesMoveThePositionAndSeekOverwritesInPlace)
{
    auto s = unaMakePtr<unaFileStream>(path("w.bin"));
    EXPECT_EQ(writeString(*s, "abcdefghijkl"), 12);
    EXPECT_EQ(s->getPosition(), 12);
    EXPECT_EQ(s->getSize(), 12);
    // Four bytes written at position 4 replace efgh and leave the position at 8; the size stays 12
    // because nothing is inserted.
    EXPECT_EQ(s->seek(4, true), 4);
    EXPECT_EQ(writeString(*s, "WXYZ"), 4);
    EXPECT_EQ(s->getPosition(), 8);
    EXPECT_EQ(s->getSize(), 12);
    EXPECT_EQ(readBytes(path("w.bin")), "abcdWXYZijkl");
}

TEST_F(UnaFileStreamTest, PeekLeavesThePositionAndRemovingReadsMoveIt)
{
    writeBytes(path("r.bin"), "abcdefgh");
    auto s = unaMakePtr<unaFileStream>(path("r.bin"));
    ASSERT_EQ(s->seek(2, true), 2);
    EXPECT_EQ(readString(*s, 3, false), "cde");
    EXPECT_EQ(s->getPosition(), 2);
    EXPECT_EQ(readString(*s, 3, true), "cde");
    EXPECT_EQ(s->getPosition(), 5);
    // A null buffer with remove skips bytes: 5 + 2 = 7. Without remove, as in the next read, it
    // only tells how many bytes could be read, here 8 - 7 = 1.
    EXPECT_EQ(s->read(nullptr, 2, true), 2); // skipped
    EXPECT_EQ(s->getPosition(), 7);
    EXPECT_EQ(s->read(nullptr, 5, false), 1);
    EXPECT_EQ(readString(*s, 100, true), "h"); // only what is there
    EXPECT_EQ(readString(*s, 1, true), "");
    EXPECT_EQ(s->getAvailableSize(), 0);
    EXPECT_EQ(s->getSize(), 8);
}

// The steps share one stream, so their order matters: seekD(4) gives 7 because the step before
// left the position at 3. A seek to before the start fails with -1 and keeps the position, while a
// relative move stops at 0.
TEST_F(UnaFileStreamTest, SeekRules)
{
    writeBytes(path("s.bin"), "0123456789");
    auto s = unaMakePtr<unaFileStream>(path("s.bin"));
    struct Step {
        const char* what;
        // Wrapping each call in a function delays it until the loop below; called directly in the
        // table, all seeks would run before the first position check.
        std::function<int32_t()> op;
        int32_t result;
        int32_t positionAfter;
    } steps[] = {
        {"seek(-4) from the end", [&] { return s->seek(-4, false); }, 6, 6},
        {"seek(0) from the end", [&] { return s->seek(0, false); }, 10, 10},
        {"seek before the start from the end", [&] { return s->seek(-11, false); }, -1, 10},
        {"seek(-1) from the start", [&] { return s->seek(-1, true); }, -1, 10},
        {"seek(3) from the start", [&] { return s->seek(3, true); }, 3, 3},
        {"seekD(4)", [&] { return s->seekD(4); }, 7, 7},
        {"seekD(-100) stops at 0", [&] { return s->seekD(-100); }, 0, 0},
        {"seek past the end", [&] { return s->seek(20, true); }, 20, 20},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.op(), step.result) << step.what;
        EXPECT_EQ(s->getPosition(), step.positionAfter) << step.what;
    }
    EXPECT_EQ(s->getPosition(), 20);
    // Writing past the end extends the file; the gap reads as zeros.
    EXPECT_EQ(writeString(*s, "X"), 1);
    EXPECT_EQ(s->getSize(), 21);
    EXPECT_EQ(readBytes(path("s.bin")), std::string("0123456789") + std::string(10, '\0') + "X");
}

TEST_F(UnaFileStreamTest, LoopReadsWrapToTheStart)
{
    writeBytes(path("l.bin"), "abcdef");
    auto s = unaMakePtr<unaFileStream>(path("l.bin"), unaFileStream::accessRead,
                                       unaFileStream::shareRead | unaFileStream::shareWrite, true);
    ASSERT_TRUE(s->loop());
    // Ten bytes from a file of six are one full pass plus four more, which leaves the position at
    // 4.
    EXPECT_EQ(readString(*s, 10, true), "abcdefabcd");
    EXPECT_EQ(s->getPosition(), 4);
    EXPECT_EQ(readString(*s, 4, false), "efab");
    EXPECT_EQ(s->getPosition(), 4);
    // A looping stream reports the whole file as available, not the 6 - 4 = 2 bytes before the
    // end.
    EXPECT_EQ(s->getAvailableSize(), 6);
    // From position 4 this is ef and two full passes, 2 + 6 + 6 = 14. The read ends exactly at the
    // end, and the position stays 6 there instead of going to 0.
    EXPECT_EQ(readString(*s, 14, true), "efabcdefabcdef");
    EXPECT_EQ(s->getPosition(), 6);

    writeBytes(path("empty.bin"), "");
    auto e = unaMakePtr<unaFileStream>(path("empty.bin"), unaFileStream::accessReadWrite,
                                       unaFileStream::shareRead | unaFileStream::shareWrite, true);
    EXPECT_EQ(readString(*e, 10, true), ""); // returns, does not spin
}

TEST_F(UnaFileStreamTest, StreamWhoseFileFailedToOpenRefusesEverything)
{
    writeBytes(path("plain"), "x");
    fs::create_directory(path("folder"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // In order: the parent folder is missing, the parent is a regular file, the name is a folder,
    // and the name is a FIFO. Opening a FIFO can block until another process opens its other end,
    // so the open must refuse it without waiting.
    const std::string names[] = {path("missing/x.bin"), path("plain/x.bin"), path("folder"), path("fifo")};
    for (const std::string& name : names) {
        auto s = unaMakePtr<unaFileStream>(name);
        EXPECT_FALSE(s->isValid()) << name;
        EXPECT_EQ(writeString(*s, "data"), 0) << name;
        char buf[4];
        EXPECT_EQ(s->read(buf, 4, true), 0) << name;
        EXPECT_EQ(s->getSize(), -1) << name;
        EXPECT_EQ(s->getPosition(), -1) << name;
        EXPECT_EQ(s->seek(0, true), -1) << name;
        EXPECT_EQ(s->getAvailableSize(), 0) << name;
        EXPECT_EQ(s->clear(), s.get()) << name;
    }
    // Opening creates a missing file but not the folders leading to it.
    EXPECT_FALSE(fs::exists(path("missing")));

    // A stream made without a name is invalid from the start, and an empty name does not open
    // anything.
    auto none = unaMakePtr<unaFileStream>();
    EXPECT_FALSE(none->isValid());
    EXPECT_FALSE(none->initStream(""));
}

TEST_F(UnaFileStreamTest, ReadOnlyAccessReadsButDoesNotWrite)
{
    writeBytes(path("ro.bin"), "abc");
    auto s = unaMakePtr<unaFileStream>(path("ro.bin"), unaFileStream::accessRead);
    ASSERT_TRUE(s->isValid());
    // The refused write leaves the position at 0, so the read after it still returns the whole
    // content.
    EXPECT_EQ(writeString(*s, "zz"), 0);
    EXPECT_EQ(readString(*s, 3, true), "abc");
    EXPECT_EQ(readBytes(path("ro.bin")), "abc");
}

TEST_F(UnaFileStreamTest, InitStreamReopensAndCloseInvalidates)
{
    writeBytes(path("a.bin"), "aaaa");
    writeBytes(path("b.bin"), "bb");
    auto s = unaMakePtr<unaFileStream>(path("a.bin"));
    ASSERT_EQ(s->seek(3, true), 3);
    // Reopening starts afresh: position 3 in the first file is not carried over to the second,
    // which holds only 2 bytes.
    ASSERT_TRUE(s->initStream(path("b.bin")));
    EXPECT_EQ(s->fileName(), path("b.bin"));
    EXPECT_EQ(s->getPosition(), 0);
    EXPECT_EQ(s->getSize(), 2);
    s->close();
    EXPECT_FALSE(s->isValid());
    EXPECT_EQ(writeString(*s, "x"), 0);
    s->close(); // twice is harmless
    EXPECT_EQ(readBytes(path("b.bin")), "bb");
}

TEST_F(UnaFileStreamTest, WriteSignalsTheDataEventAndMaxSizeRefusesWholeBlocks)
{
    auto s = unaMakePtr<unaFileStream>(path("e.bin"));
    EXPECT_FALSE(s->waitForData(0));
    EXPECT_EQ(writeString(*s, "abcd"), 4);
    EXPECT_TRUE(s->dataEvent()->waitFor(0));
    EXPECT_TRUE(s->waitForData(0));

    s->setMaxSize(8);
    EXPECT_EQ(writeString(*s, "efgh"), 0); // 4 + 4 is not below 8
    // The limit is on the total size, and a block is taken whole or not at all: 4 + 3 = 7 is below
    // 8. The refused block left nothing behind in the file.
    EXPECT_EQ(writeString(*s, "efg"), 3);
    EXPECT_EQ(readBytes(path("e.bin")), "abcdefg");
}

// The threads share one position, so placing and writing a block must be a single step under the
// lock, or blocks would overlap. The peeks must also put the position back before a writer can see
// it.
TEST_F(UnaFileStreamTest, WritersOnSeveralThreadsKeepTheirBlocksWhole)
{
    auto s = unaMakePtr<unaFileStream>(path("t.bin"));
    constexpr int kBlocks = 200;
    constexpr int kBlockSize = 64;
    auto writer = [&](char fill) {
        const std::string block(kBlockSize, fill);
        for (int i = 0; i < kBlocks; ++i)
            EXPECT_EQ(writeString(*s, block), kBlockSize);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    std::thread peeker([&] {
        char buf[kBlockSize];
        for (int i = 0; i < kBlocks; ++i) {
            (void)s->read(buf, kBlockSize, false);
            (void)s->getAvailableSize();
        }
    });
    a.join();
    b.join();
    peeker.join();
    // Two writers with 200 blocks of 64 bytes each make 25600 bytes; overlapping writes would
    // leave fewer.
    EXPECT_EQ(s->getSize(), 2 * kBlocks * kBlockSize);
    const std::string bytes = readBytes(path("t.bin"));
    ASSERT_EQ(bytes.size(), size_t(2 * kBlocks * kBlockSize));
    // Each block is compared with a run of its own first byte, so the two writers may alternate in
    // any order, but a block may not mix both letters.
    for (size_t i = 0; i < bytes.size(); i += kBlockSize)
        EXPECT_EQ(bytes.substr(i, kBlockSize), std::string(kBlockSize, bytes[i])) << "block at " << i;
}

} // namespace
