/*
 * Exercises the stream base class through a minimal subclass that keeps its bytes in a vector, so
 * that the limit, the data event, the position and the lock are seen apart from any real storage.
 * Public calls such as write and read pass through the base, which decides whether the subclass's
 * doWrite, doRead or doClear runs at all. The subclass must keep the base's size counter equal to
 * the vector's length, since emptiness and the remaining size are checked through the base.
 */
#include "core/unaAbstractStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The smallest stream on the base: a byte vector, no locking beyond the base's contract.
class VectorStream : public unaAbstractStream {
public:
    VectorStream() : unaAbstractStream(250) {}
    int32_t reads = 0;

protected:
    int32_t doWrite(const void* buf, int32_t size) override
    {
        if (buf != nullptr && size > 0) {
            auto* p = static_cast<const uint8_t*>(buf);
            bytes_.insert(bytes_.end(), p, p + size);
            f_summarySize.store(int32_t(bytes_.size()));
        }
        return unaAbstractStream::doWrite(buf, size);
    }
    // Returns at most what is stored. A null buffer still counts the bytes without copying them,
    // and without remove the content stays for the next read.
    int32_t doRead(void* buf, int32_t size, bool remove) override
    {
        ++reads;
        const int32_t n = std::min<int32_t>(size, int32_t(bytes_.size()));
        if (buf != nullptr)
            std::memcpy(buf, bytes_.data(), size_t(n));
        if (remove) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + n);
            f_summarySize.store(int32_t(bytes_.size()));
        }
        return n;
    }
    void doClear() override
    {
        bytes_.clear();
        unaAbstractStream::doClear();
    }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace

TEST(unaAbstractStream, BaseKeepsLimitEventAndSizeBookkeeping)
{
    unaPtr<VectorStream> s(unaCreate<VectorStream>());
    EXPECT_EQ(s->lockTimeout(), 250);
    EXPECT_TRUE(s->isValid());
    EXPECT_TRUE(s->isEmpty());
    EXPECT_EQ(s->maxSize(), 0);

    s->setMaxSize(10);
    // The limit itself is out of reach: 0 + 10 is not below 10, so the whole block is refused,
    // while 9 bytes fit.
    EXPECT_EQ(s->write("abcdefghij", 10), 0); // would reach the limit
    EXPECT_FALSE(s->dataEvent()->waitFor(0));
    EXPECT_EQ(s->write("abcdefghi", 9), 9);
    EXPECT_TRUE(s->dataEvent()->waitFor(0));
    EXPECT_EQ(s->getSize(), 9);
    EXPECT_EQ(s->getAvailableSize(), 9);

    EXPECT_EQ(s->read(nullptr, 0, true), 0); // never reaches the subclass
    EXPECT_EQ(s->reads, 0);
    s->dataEvent()->setState(true);
    char out[9];
    EXPECT_EQ(s->read(out, 4, true), 4);
    EXPECT_TRUE(s->dataEvent()->waitFor(0)); // not empty yet: left as it was
    s->dataEvent()->setState(true);
    // Asks for 9, but 4 of the 9 stored bytes are gone, so 5 come back.
    EXPECT_EQ(s->read(out, 9, true), 5);
    EXPECT_FALSE(s->dataEvent()->waitFor(0)); // emptied: reset

    EXPECT_FALSE(s->waitForData(0));
    s->write("xy", 2);
    EXPECT_TRUE(s->waitForData(0));
    EXPECT_EQ(s->clear(), s.get());
    EXPECT_TRUE(s->isEmpty());
}

TEST(unaAbstractStream, BasePositionStaysWithinTheStream)
{
    unaPtr<VectorStream> s(unaCreate<VectorStream>());
    s->write("0123456789", 10);
    EXPECT_EQ(s->seek(4, true), 4);
    EXPECT_EQ(s->getAvailableSize(), 6);
    // Relative moves are clamped: 4 + 3 = 7, then 7 - 100 stops at 0. An offset from the end
    // counts back from 10, so -2 gives 8.
    EXPECT_EQ(s->seekD(3), 7);
    EXPECT_EQ(s->seekD(-100), 0);
    EXPECT_EQ(s->seek(-2, false), 8);
    EXPECT_EQ(s->getPosition(), 8);
}

TEST(unaAbstractStream, EnterTakesTheStreamsLock)
{
    unaPtr<VectorStream> s(unaCreate<VectorStream>());
    ASSERT_TRUE(s->enter(false, 100));
    // The thread that holds the write lock may take the read lock as well. After both are
    // released, releasing the write lock again reports false.
    ASSERT_TRUE(s->enter(true, 100));
    s->leaveRO();
    s->leaveWO();
    EXPECT_FALSE(s->releaseWO());
}
