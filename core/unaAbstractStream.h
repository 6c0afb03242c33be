#pragma once
// unaAbstractStream: the interface of a thread-safe first-in first-out byte queue.
//
// Producers append blocks with write, a consumer takes bytes out in any amounts with read (or
// peeks with remove = false), and the data event lets a consumer wait for data. Subclasses
// store the bytes (unaMemoryStream in memory, unaFileStream on disk) by overriding the do...
// operations; the public operations add the shared bookkeeping: the maxSize limit, the data
// event and the empty checks. Any thread may call any operation.

#include "core/unaEvent.h"
#include "core/unaObject.h"

#include <atomic>
#include <cstdint>

class unaAbstractStream : public unaObject {
public:
    /// lockTimeout is kept for owners that want it; the stream operations themselves lock with
    /// a fixed 10000 ms.
    explicit unaAbstractStream(int32_t lockTimeout = 1000);
    ~unaAbstractStream() override;

    /// Stores size bytes from buf; the number of bytes taken, 0 when refused. With maxSize above
    /// 0, a block that would bring the stream to maxSize bytes or more is refused whole.
    int32_t write(const void* buf, int32_t size);
    /// Delivers up to size bytes into buf (null: the bytes are not copied anywhere); remove
    /// false leaves the stream as it was. The number of bytes delivered; resets the data event
    /// when the stream is empty afterwards.
    int32_t read(void* buf, int32_t size, bool remove = true);
    /// Bytes held. May be stale by one block when other threads write or read meanwhile.
    int32_t getSize() { return doGetSize(); }
    /// Bytes a read could deliver now.
    int32_t getAvailableSize() { return doGetAvailableSize(); }
    bool isEmpty() { return getSize() <= 0; }
    /// Removes all data; returns the stream itself.
    unaAbstractStream* clear();
    /// When the stream is empty and timeout is above 0, waits up to timeout ms for a write.
    /// True when the stream holds data now.
    bool waitForData(int32_t timeout);

    /// The stream's object lock, for callers that need several operations to stay together.
    bool enter(bool ro, int32_t timeout) { return acquire(ro, timeout); }
    void leaveRO() { releaseRO(); }
    void leaveWO() { releaseWO(); }

    /// Read position: set (from the start, or relative to the end), moved, and read back.
    virtual int32_t seek(int32_t position, bool fromBeggining = true);
    virtual int32_t seekD(int32_t delta);
    virtual int32_t getPosition();

    bool isValid() const { return f_isValid.load(std::memory_order_relaxed); }
    int32_t maxSize() const { return f_maxSize.load(std::memory_order_relaxed); }
    void setMaxSize(int32_t value) { f_maxSize.store(value, std::memory_order_relaxed); }
    int32_t lockTimeout() const { return f_lockTimeout.load(std::memory_order_relaxed); }
    void setLockTimeout(int32_t value) { f_lockTimeout.store(value, std::memory_order_relaxed); }
    /// Auto-reset; set after a write of at least one byte, reset when a read empties the stream.
    unaEvent* dataEvent() const { return f_dataEvent.get(); }

protected:
    /// Fixed timeout of the stream operations' own locking (ms).
    static constexpr int32_t streamLockTimeout = 10000;

    /// Removes all data (called by clear). The base forgets its size and position.
    virtual void doClear();
    /// Stores bytes (called by write). The base only sets the data event when size is above 0
    /// and returns size; subclasses store first, then call it.
    virtual int32_t doWrite(const void* buf, int32_t size);
    /// Takes (remove) or copies bytes into buf, which may be null (called by read, size > 0).
    virtual int32_t doRead(void* buf, int32_t size, bool remove) = 0;
    /// Bytes held (called by getSize); the base returns f_summarySize.
    virtual int32_t doGetSize();
    /// Bytes a read could deliver now (called by getAvailableSize); the base: size less position.
    virtual int32_t doGetAvailableSize();

    // Read without the lock by getSize and friends, hence atomic.
    std::atomic<int32_t> f_summarySize{0};
    std::atomic<bool> f_isValid{true};
    std::atomic<int32_t> f_pos{0};
    std::atomic<int32_t> f_maxSize{0};
    unaPtr<unaEvent> f_dataEvent;
    std::atomic<int32_t> f_lockTimeout{1000};
};
