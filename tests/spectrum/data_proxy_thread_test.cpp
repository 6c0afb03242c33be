// unaDataProxyThread: with enableDataProxy a pipe's writes are handed to doWrite on the proxy
// thread, in order; a full ring refuses blocks.

#include "spectrum/unaDataProxyThread.h"

#include "platform/Clock.h"

#include "pipe_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The proxy is enabled before the pipe is activated, so the first write already goes through the
// ring.
unaPtr<RecordingPipe> proxyPipe()
{
    unaPtr<RecordingPipe> pipe(unaCreate<RecordingPipe>());
    pipe->setEnableDataProxy(true);
    pipe->setActive(true);
    return pipe;
}

} // namespace

TEST(PipeProxy, BlocksReachDoWriteOnTheProxyThreadInOrder)
{
    auto pipe = proxyPipe();
    EXPECT_EQ(pipe->dataProxyThread()->status(), unatsStopped); // starts with the first block
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        // Lengths run from 1 to 50 bytes and the seed is the block's number, so a swapped, merged
        // or cut block differs from the one expected at its place.
        const auto block = patternBlock(size_t(1 + i % 50), uint32_t(i));
        // A ring of 64 may fill up when the writer is faster; wait for room then.
        while (pipe->write(block.data(), uint32_t(block.size())) == 0)
            ASSERT_TRUE(pipe->written.waitFor(pipe->written.value() + 1));
    }
    ASSERT_TRUE(pipe->written.waitFor(count));
    const auto blocks = pipe->blocks();
    ASSERT_EQ(blocks.size(), size_t(count));
    // Four rounds of 1 to 50 bytes make 4 * 1275 = 5100 bytes. Writes refused by a full ring and
    // tried again must not add to that.
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(blocks[i], patternBlock(size_t(1 + i % 50), uint32_t(i))) << "block " << i;
        total += int64_t(blocks[i].size());
    }
    EXPECT_EQ(pipe->inBytes(0), total); // counted when queued
    const auto threads = pipe->threads();
    EXPECT_NE(threads.front(), platform::currentThreadId());
    EXPECT_EQ(threads.front(), pipe->dataProxyThread()->getThreadId());
    EXPECT_EQ(pipe->dataProxyThread()->priority(), platform::ThreadPriorityTimeCritical);
}

TEST(PipeProxy, AnExceptionInDoWriteEndsOnlyThatPassAndIsCounted)
{
    auto pipe = proxyPipe();
    pipe->throwInWrite = true;
    const auto block = patternBlock(16, 1);
    ASSERT_EQ(pipe->write(block.data(), uint32_t(block.size())), uint32_t(block.size()));
    ASSERT_TRUE(pipe->written.waitFor(1));
    const unaDataProxyThread* proxy = pipe->dataProxyThread();
    // The block can count as written before the proxy thread has caught the exception, so the drop
    // counter is polled, for 10 s at most.
    const uint64_t start = platform::monotonicMicros();
    while (proxy->droppedExceptions() < 1 && platform::monotonicMicros() - start < 10'000'000)
        platform::sleepMs(1);
    EXPECT_EQ(proxy->droppedExceptions(), 1u);
    // The thread goes on with the next block.
    pipe->throwInWrite = false;
    ASSERT_EQ(pipe->write(block.data(), uint32_t(block.size())), uint32_t(block.size()));
    ASSERT_TRUE(pipe->written.waitFor(2));
    // Still 1: the second block went through without an exception, and the first one was not
    // counted again.
    EXPECT_EQ(proxy->droppedExceptions(), 1u);
}

TEST(PipeProxy, AFullRingRefusesTheBlockAndTheQueuedOnesStillArriveInOrder)
{
    auto pipe = proxyPipe();
    pipe->gate.reset(); // doWrite holds the first block
    const auto first = patternBlock(16, 0);
    ASSERT_EQ(pipe->write(first.data(), 16), 16u);
    // Without this wait the first block might still be queued, and the waiting count below could
    // be 64 instead of 63.
    ASSERT_TRUE(pipe->entered.wait(10000));

    // The entry being handed out stays taken: 63 more fit.
    for (uint32_t i = 1; i <= 63; ++i) {
        const auto block = patternBlock(16, i);
        ASSERT_EQ(pipe->write(block.data(), 16), 16u) << "block " << i;
    }
    // 63 waiting blocks and the one held in doWrite fill the ring's 64 entries.
    EXPECT_EQ(pipe->dataProxyThread()->waitingCount(), 63u);
    const auto refused = patternBlock(16, 64);
    EXPECT_EQ(pipe->write(refused.data(), 16), 0u);
    // 64 accepted blocks of 16 bytes, 1024 in all; the refused one is not counted.
    EXPECT_EQ(pipe->inBytes(0), 64 * 16);

    // Opening the gate lets doWrite finish the first block, after which the proxy thread works
    // through the other 63.
    pipe->gate.set();
    ASSERT_TRUE(pipe->written.waitFor(64));
    const auto blocks = pipe->blocks();
    ASSERT_EQ(blocks.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(blocks[i], patternBlock(16, i)) << "block " << i;
    // Room again.
    EXPECT_EQ(pipe->write(refused.data(), 16), 16u);
    EXPECT_TRUE(pipe->written.waitFor(65));
}

TEST(PipeProxy, EmptyBlocksAreRefusedAndClosingStopsTheThread)
{
    auto pipe = proxyPipe();
    const uint8_t byte = 1;
    // Both ways in are tried, the pipe's write and the proxy's own queue. Neither may start the
    // thread for an empty block, hence the status check after them.
    EXPECT_EQ(pipe->write(&byte, 0), 0u);
    EXPECT_EQ(pipe->dataProxyThread()->queue(&byte, 0, nullptr), 0u);
    EXPECT_EQ(pipe->dataProxyThread()->status(), unatsStopped);

    EXPECT_EQ(pipe->write(&byte, 1), 1u);
    ASSERT_TRUE(pipe->written.waitFor(1));
    EXPECT_EQ(pipe->dataProxyThread()->status(), unatsRunning);
    EXPECT_TRUE(pipe->close(0));
    // The status is read without waiting, so close() must not return before the thread has
    // stopped.
    EXPECT_EQ(pipe->dataProxyThread()->status(), unatsStopped);
}

TEST(PipeProxy, DestructionWithBlocksWaitingAndWritesArriving)
{
    // Where the tear-down meets the writer differs from run to run; three rounds give it more
    // chances to hit a bad moment.
    for (int round = 0; round < 3; ++round) {
        // A plain pointer, because the test runs the tear-down and the freeing as two separate
        // steps.
        auto* pipe = unaCreate<RecordingPipe>();
        pipe->setEnableDataProxy(true);
        pipe->setActive(true);
        std::atomic<bool> stop{false};
        WaitableCount writes;
        std::thread writer([&] {
            const auto block = patternBlock(1764);
            while (!stop.load()) {
                pipe->write(block.data(), uint32_t(block.size()));
                // Raised after refused writes too, so the count shows that write() returns, not
                // that a block was taken.
                writes.raise();
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(pipe->written.waitFor(10));
        // The tear-down refuses further blocks; the writer is stopped before the memory goes.
        pipe->BeforeDestruction();
        // Read after the tear-down has returned: ten more writes show that the writer is neither
        // blocked nor stopped by it.
        const int64_t now = writes.value();
        EXPECT_TRUE(writes.waitFor(now + 10));
        EXPECT_EQ(pipe->dataProxyThread()->status(), unatsStopped);
        const auto uint8 = patternBlock(4);
        EXPECT_EQ(pipe->write(uint8.data(), 4), 0u);
        stop = true;
        // The writer uses pipe, stop and writes by reference, so it has to end before the pipe is
        // freed and the locals go.
        writer.join();
        unaFree(pipe); // BeforeDestruction does not run twice
    }
}
