/*
 * Checks the two sizes of a byte chunk, its unread data and the block that stores it: removing
 * reads take from the front and lower the first, while refills replace the data and keep or
 * enlarge the second.
 */
#include "core/unaStreamChunk.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(unaStreamChunk, ReadsFromTheFrontAndConsumesOnlyWhenRemoving)
{
    const char text[] = "0123456789";
    unaPtr<unaStreamChunk> chunk(unaCreate<unaStreamChunk>(text, 10));
    EXPECT_EQ(chunk->getSize(), 10);
    EXPECT_EQ(chunk->bufSize(), 10);
    char out[16] = {};
    EXPECT_EQ(chunk->read(out, 4, false), 4);
    EXPECT_EQ(std::memcmp(out, "0123", 4), 0);
    EXPECT_EQ(chunk->getSize(), 10);
    EXPECT_EQ(chunk->read(out, 4, true), 4);
    EXPECT_EQ(chunk->read(nullptr, 2, true), 2); // consumed without copying
    // The removing reads took 4 and 2 of the 10 bytes and the peek took none, so a request for 16
    // is cut to the last 4.
    EXPECT_EQ(chunk->read(out, 16, true), 4);
    EXPECT_EQ(std::memcmp(out, "6789", 4), 0);
    EXPECT_EQ(chunk->getSize(), 0);
    EXPECT_EQ(chunk->read(out, 16, true), 0);
    EXPECT_EQ(chunk->read(out, -3, true), 0);
}

TEST(unaStreamChunk, BlockGrowsButNeverShrinks)
{
    unaPtr<unaStreamChunk> chunk(unaCreate<unaStreamChunk>(nullptr, 0));
    EXPECT_EQ(chunk->getSize(), 0);
    const char big[64] = {1};
    chunk->setBufData(big, 64);
    EXPECT_EQ(chunk->bufSize(), 64);
    EXPECT_EQ(chunk->getSize(), 64);
    chunk->setBufData("abc", 3);
    EXPECT_EQ(chunk->bufSize(), 64);
    EXPECT_EQ(chunk->getSize(), 3);
    char out[4] = {};
    // The request for 4 is cut to the 3 bytes held, although the block has room for 64.
    EXPECT_EQ(chunk->read(out, 4, true), 3);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
    chunk->setBufData(nullptr, 100); // grows, holds no data
    EXPECT_EQ(chunk->bufSize(), 100);
    EXPECT_EQ(chunk->getSize(), 0);
}
