/*
 * Checks unaMemoryStream as a byte queue made of blocks: a write appends one block, a removing
 * read consumes from the front across block borders, and emptied blocks go to a small cache from
 * which later writes take their buffers. Many tests write byte patterns, so that a misplaced or
 * repeated byte shows up in the comparison. Others follow the data event and waitForData, by which
 * a reader learns that a writer on another thread has delivered something.
 */
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Bytes start, start+1, ... (wrapping), so that every block and offset is recognizable.
std::vector<uint8_t> pattern(size_t size, uint8_t start)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(start + i);
    return bytes;
}

// Writes the vector as one block and hands on the result of write: the full size, or 0 if nothing
// was stored.
int32_t writeBlock(unaMemoryStream& s, const std::vector<uint8_t>& bytes)
{
    return s.write(bytes.data(), int32_t(bytes.size()));
}

unaPtr<unaMemoryStream> makeStream()
{
    return unaPtr<unaMemoryStream>(unaCreate<unaMemoryStream>(100));
}

} // namespace

TEST(unaMemoryStream, LimitedStreamRefusesABlockThatWouldReachMaxSize)
{
    auto s = makeStream();
    // The limit is exclusive: bytes held plus bytes offered must stay below 8820, so 8819 is the
    // most that fits. A block is taken whole or not at all.
    s->setMaxSize(8820);
    const std::vector<uint8_t> half(4410, 1);
    ASSERT_EQ(writeBlock(*s, half), 4410);
    EXPECT_EQ(writeBlock(*s, half), 0); // 4410 + 4410 is not below 8820
    EXPECT_EQ(s->getSize(), 4410);
    EXPECT_EQ(s->write(half.data(), 4409), 4409);
    EXPECT_EQ(s->getSize(), 8819);
    EXPECT_EQ(s->write(half.data(), 1), 0);
    // 8819 + INT32_MAX does not fit into 32 bits. A sum that wrapped to a negative number would
    // pass the limit check, and the copy would run far past the 4410 bytes of half.
    EXPECT_EQ(s->write(half.data(), INT32_MAX), 0); // no wrap-around in the check
}

TEST(unaMemoryStream, RemovingReadTakesWholeBlocksAndPartOfTheNext)
{
    auto s = makeStream();
    const auto a = pattern(100, 0), b = pattern(200, 100), c = pattern(300, 50);
    writeBlock(*s, a);
    writeBlock(*s, b);
    writeBlock(*s, c);
    EXPECT_EQ(s->getSize(), 600);
    EXPECT_EQ(s->firstChunkSize(), 100);

    std::vector<uint8_t> got(250);
    // 100 bytes come from a and 150 from b, which leaves 50 of b at the front and 300 of c, 350 in
    // all.
    ASSERT_EQ(s->read(got.data(), 250, true), 250);
    std::vector<uint8_t> expected(a);
    expected.insert(expected.end(), b.begin(), b.begin() + 150);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s->getSize(), 350);
    EXPECT_EQ(s->getAvailableSize(), 350);
    EXPECT_EQ(s->firstChunkSize(), 50);

    // Asking for more than is held delivers what is held.
    got.assign(1000, 0);
    ASSERT_EQ(s->read(got.data(), 1000, true), 350);
    expected.assign(b.begin() + 150, b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    // Cut down to the bytes delivered, as the other 650 are still the zeros from assign.
    got.resize(350);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(s->isEmpty());
    EXPECT_EQ(s->firstChunkSize(), 0);
    EXPECT_EQ(s->read(got.data(), 10, true), 0);
}

TEST(unaMemoryStream, PeekLeavesTheStreamAndNullBufferDiscards)
{
    auto s = makeStream();
    // b starts at 100, where a ends, so the two read as one run and can be compared with
    // pattern(150, 0).
    const auto a = pattern(100, 0), b = pattern(100, 100);
    writeBlock(*s, a);
    writeBlock(*s, b);

    std::vector<uint8_t> got(150);
    ASSERT_EQ(s->read(got.data(), 150, false), 150);
    EXPECT_EQ(got, pattern(150, 0));
    EXPECT_EQ(s->getSize(), 200);
    EXPECT_EQ(s->firstChunkSize(), 100);
    ASSERT_EQ(s->read(got.data(), 150, false), 150); // the same bytes again
    EXPECT_EQ(got, pattern(150, 0));
    // Without a buffer a peek only tells how many bytes could be read.
    EXPECT_EQ(s->read(nullptr, 150, false), 150);
    EXPECT_EQ(s->getSize(), 200);

    // Drops all of a and the first 20 bytes of b. The 80 bytes left start with the value 120.
    EXPECT_EQ(s->read(nullptr, 120, true), 120);
    EXPECT_EQ(s->getSize(), 80);
    EXPECT_EQ(s->firstChunkSize(), 80);
    got.assign(80, 0);
    ASSERT_EQ(s->read(got.data(), 80, true), 80);
    EXPECT_EQ(got, pattern(80, 120));
}

TEST(unaMemoryStream, EmptyOrNullWritesStoreNothing)
{
    struct Case {
        bool nullBuf;
        int32_t size;
    };
    const uint8_t byte = 7;
    // Each case gets a fresh stream, so the sizes checked afterwards can only come from its own
    // write.
    for (const Case c : {Case{true, 10}, Case{false, 0}, Case{false, -5}, Case{true, 0}}) {
        auto s = makeStream();
        EXPECT_EQ(s->write(c.nullBuf ? nullptr : &byte, c.size), 0) << c.nullBuf << " " << c.size;
        EXPECT_EQ(s->getSize(), 0);
        EXPECT_EQ(s->firstChunkSize(), 0);
    }
    auto s = makeStream();
    uint8_t out = 0;
    EXPECT_EQ(s->read(&out, 0, true), 0);
    EXPECT_EQ(s->read(&out, -1, true), 0);
}

TEST(unaMemoryStream, CacheKeepsAtMostTenOfTheLargestEmptiedBlocks)
{
    auto s = makeStream();
    EXPECT_EQ(s->maxCacheSize(), 10u);
    // Twelve blocks of 100, 200, ... 1200 bytes, then all read: the first ten fill the cache;
    // 1100 replaces the first smaller cached block (100), then 1200 the first smaller (1100).
    for (int i = 1; i <= 12; ++i)
        ASSERT_EQ(writeBlock(*s, pattern(size_t(i) * 100, uint8_t(i))), i * 100);
    // 1 + 2 + ... + 12 is 78, so 7800 bytes empty the stream and retire the twelve blocks in the
    // order they were written.
    EXPECT_EQ(s->read(nullptr, 7800, true), 7800);
    // Lists the buffer sizes in cache order. The order counts, because both the block to reuse and
    // the block to replace are looked for from the front.
    auto cacheSizes = [&] {
        std::vector<int32_t> sizes;
        for (int32_t i = 0; i < s->cachedChunkCount(); ++i)
            sizes.push_back(s->cachedChunkBufSize(i));
        return sizes;
    };
    EXPECT_EQ(cacheSizes(), (std::vector<int32_t>{1200, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));

    // A write takes the first cached block that is large enough.
    ASSERT_EQ(writeBlock(*s, pattern(250, 0)), 250);
    EXPECT_EQ(cacheSizes(), (std::vector<int32_t>{200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    // None large enough: the last one is taken and grows.
    ASSERT_EQ(writeBlock(*s, pattern(5000, 0)), 5000);
    EXPECT_EQ(cacheSizes(), (std::vector<int32_t>{200, 300, 400, 500, 600, 700, 800, 900}));
    // The blocks come back with the size of their buffers, not of their data: the one that held
    // 250 bytes is cached as 1200.
    EXPECT_EQ(s->read(nullptr, 5250, true), 5250);
    const std::vector<int32_t> full{200, 300, 400, 500, 600, 700, 800, 900, 1200, 5000};
    EXPECT_EQ(cacheSizes(), full);

    // Ten small writes empty the cache, an eleventh needs a new 50-byte block; read back, the
    // ten refill the cache and the 50-byte block, smaller than all of them, is dropped.
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(writeBlock(*s, pattern(i < 10 ? 10 : 50, 0)), i < 10 ? 10 : 50);
    EXPECT_EQ(s->cachedChunkCount(), 0);
    // Each 10-byte write took the block then at the front, and the read returns them in the same
    // order, so the cache ends up exactly as it was.
    EXPECT_EQ(s->read(nullptr, 150, true), 150);
    EXPECT_EQ(cacheSizes(), full);
}

TEST(unaMemoryStream, SteadyFlowReusesOneCachedChunk)
{
    auto s = makeStream();
    const auto block = pattern(1764, 3);
    std::vector<uint8_t> got(1764);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(writeBlock(*s, block), 1764);
        ASSERT_EQ(s->read(got.data(), 1764, true), 1764);
        // The read puts the buffer into the cache and the next write takes it out again. Without
        // that reuse the second round would leave two blocks here.
        EXPECT_EQ(s->cachedChunkCount(), 1);
    }
    EXPECT_EQ(got, block);
}

TEST(unaMemoryStream, ClearDropsDataAndCache)
{
    auto s = makeStream();
    writeBlock(*s, pattern(100, 0));
    writeBlock(*s, pattern(100, 0));
    // Moves the first block to the cache while the second still holds data, so that clear has both
    // to drop.
    s->read(nullptr, 100, true);
    ASSERT_EQ(s->cachedChunkCount(), 1);
    EXPECT_EQ(s->clear(), s.get());
    EXPECT_EQ(s->getSize(), 0);
    EXPECT_EQ(s->cachedChunkCount(), 0);
    EXPECT_EQ(s->firstChunkSize(), 0);
    EXPECT_EQ(writeBlock(*s, pattern(10, 0)), 10);
    EXPECT_EQ(s->getSize(), 10);
}

TEST(unaMemoryStream, HasNoReadPosition)
{
    auto s = makeStream();
    writeBlock(*s, pattern(100, 0));
    // Seeking moves nothing and returns 0. Bytes leave only through removing reads, so all 100
    // stay available.
    EXPECT_EQ(s->seek(40, true), 0);
    EXPECT_EQ(s->seekD(10), 0);
    EXPECT_EQ(s->getPosition(), 0);
    EXPECT_EQ(s->getAvailableSize(), 100);
    EXPECT_TRUE(s->isValid());
}

TEST(unaMemoryStream, DataEventFollowsWritesAndEmptyingReads)
{
    auto s = makeStream();
    EXPECT_FALSE(s->dataEvent()->waitFor(0));
    writeBlock(*s, pattern(10, 0));
    writeBlock(*s, pattern(10, 0));
    // 15 of the 20 bytes remain, so the event has to stay set.
    s->read(nullptr, 5, true);
    EXPECT_TRUE(s->dataEvent()->waitFor(0));
    // Sets the event again in case the check above used it up. The false below then comes from the
    // read that empties the stream.
    s->dataEvent()->setState(true);
    s->read(nullptr, 15, true);
    EXPECT_FALSE(s->dataEvent()->waitFor(0));
}

TEST(unaMemoryStream, WaitForDataOnAnEmptyStreamWithZeroTimeoutReturnsAtOnce)
{
    auto s = makeStream();
    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(s->waitForData(0));
    EXPECT_LT(platform::monotonicMicros() - start, 500000u);
    writeBlock(*s, pattern(1, 0));
    EXPECT_TRUE(s->waitForData(0));
}

TEST(unaMemoryStream, WaitForDataTimesOutOnAnEmptyStream)
{
    auto s = makeStream();
    const uint64_t start = platform::monotonicMicros();
    EXPECT_FALSE(s->waitForData(50));
    const uint64_t tookMs = (platform::monotonicMicros() - start) / 1000;
    // One less than the timeout, because the division rounds down and 49.9 ms reads as 49.
    EXPECT_GE(tookMs, 49u);
    EXPECT_LT(tookMs, 3000u);
}

TEST(unaMemoryStream, WaitForDataWakesWhenAnotherThreadWrites)
{
    auto s = makeStream();
    platform::Event go(true, false);
    const auto block = pattern(64, 0);
    std::thread writer([&] {
        // The write may land before or after the test thread enters waitForData, and the wait must
        // succeed either way.
        go.wait(platform::Event::Infinite);
        writeBlock(*s, block);
    });
    go.set();
    EXPECT_TRUE(s->waitForData(100));
    writer.join();
    EXPECT_EQ(s->getSize(), 64);

    // A long timeout ends as soon as the block arrives, not at the timeout.
    s->clear();
    // Starts from an unset event, so that a signal left over from the first block cannot end the
    // wait early.
    s->dataEvent()->setState(false);
    std::thread late([&] {
        // Gives the test thread time to be waiting before the block arrives.
        platform::sleepMs(30);
        writeBlock(*s, block);
    });
    const uint64_t start = platform::monotonicMicros();
    EXPECT_TRUE(s->waitForData(10000));
    EXPECT_LT((platform::monotonicMicros() - start) / 1000, 5000u);
    late.join();
}

// One producer and one consumer on their own threads: every byte arrives once, in order.
TEST(unaMemoryStream, ProducerAndConsumerThreadsKeepTheByteOrder)
{
    auto s = makeStream();
    // Room for nine whole blocks (15876 bytes). A tenth would reach 17640 and is refused until the
    // consumer has read something, so the producer meets a full stream if it runs ahead.
    s->setMaxSize(10 * 1764);
    constexpr int blocks = 300;
    std::thread producer([&] {
        for (int i = 0; i < blocks;) {
            // A refused block stored nothing, so the same i is tried again and the byte sequence
            // gets no gap.
            if (writeBlock(*s, pattern(1764, uint8_t(i))) == 1764)
                ++i;
            else
                platform::sleepMs(1); // full: let the consumer catch up
        }
    });
    // Smaller than a block and no divisor of 1764, so reads often end inside a block or span two.
    std::vector<uint8_t> got(1000);
    int64_t total = 0;
    int mismatches = 0;
    const uint64_t start = platform::monotonicMicros();
    // The deadline of 120 seconds ends the loop if bytes go missing. The total checked below is
    // then too small.
    while (total < int64_t(blocks) * 1764 && platform::monotonicMicros() - start < 120000000u) {
        if (!s->waitForData(100))
            continue;
        const int32_t n = s->read(got.data(), int32_t(got.size()), true);
        for (int32_t k = 0; k < n; ++k) {
            const int64_t pos = total + k;
            // Block number plus offset within the block, wrapped to 8 bits, is what pattern wrote.
            // Position 2000 is block 1, offset 236, so 237 is expected; position 5000 is block 2,
            // offset 1472, and 1474 wraps to 194.
            if (got[size_t(k)] != uint8_t(pos / 1764 + pos % 1764))
                ++mismatches;
        }
        total += n;
    }
    producer.join();
    EXPECT_EQ(total, int64_t(blocks) * 1764);
    EXPECT_EQ(mismatches, 0);
    EXPECT_LE(s->cachedChunkCount(), 10);
}
