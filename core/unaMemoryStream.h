#pragma once
// unaMemoryStream: a first-in first-out byte queue in memory, one chunk per written block.
//
// Emptied chunks go to a small cache (at most maxCacheSize, 10 by default, keeping the largest
// blocks) and are reused by later writes, so a steady flow of equal-sized blocks allocates
// nothing. Writes, removing reads and clear take the stream's lock exclusively, peeks and
// firstChunkSize shared (10000 ms each); getSize, isEmpty and waitForData read the size without
// the lock. Any thread may call any operation; typically one thread writes and another reads.

#include "core/unaAbstractStream.h"
#include "core/unaList.h"
#include "core/unaStreamChunk.h"

#include <atomic>
#include <cstdint>

class unaMemoryStream : public unaAbstractStream {
public:
    explicit unaMemoryStream(int32_t lockTimeout = 1000);
    ~unaMemoryStream() override;
    /// Clears the stream (frees every chunk, cached ones too).
    void BeforeDestruction() override;

    /// Remaining bytes of the oldest block; 0 when the stream is empty or its lock is not had.
    int32_t firstChunkSize();

    uint32_t maxCacheSize() const { return f_maxCacheSize.load(std::memory_order_relaxed); }
    void setMaxCacheSize(uint32_t value) { f_maxCacheSize.store(value, std::memory_order_relaxed); }
    /// Readies the stream for a depth of count blocks of size bytes without allocating: fills the
    /// cache with empty chunks of that size (up to maxCacheSize in all) and makes room in its lists.
    /// For the owner of a stream on an audio path, before the flow starts (it allocates). False when
    /// the lock or the memory could not be had.
    bool reserveChunks(int32_t count, int32_t size);
    /// Number of emptied chunks kept for reuse (for tests and diagnostics).
    int32_t cachedChunkCount() const { return f_emptyChunks->count(); }
    /// Block size of the cached chunk at index, -1 when there is none (for tests and diagnostics).
    int32_t cachedChunkBufSize(int32_t index);

    /// A memory stream has no read position: these return 0 and change nothing.
    int32_t seek(int32_t position, bool fromBeggining = true) override;
    int32_t seekD(int32_t delta) override;
    int32_t getPosition() override;

protected:
    void doClear() override;
    int32_t doWrite(const void* buf, int32_t size) override;
    int32_t doRead(void* buf, int32_t size, bool remove) override;
    int32_t doGetSize() override;
    int32_t doGetAvailableSize() override;

private:
    // Both run under the stream's exclusive lock.
    unaStreamChunk* takeChunk(const void* buf, int32_t size);
    void recycleChunk(unaStreamChunk* chunk);

    // Oldest first; never locked themselves (singleThreaded): the stream's lock serializes them.
    unaPtr<unaObjectList> f_chunks;
    unaPtr<unaObjectList> f_emptyChunks;
    std::atomic<uint32_t> f_maxCacheSize{10};
};
