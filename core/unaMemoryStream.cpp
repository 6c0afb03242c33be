/*
 * Moves chunks between two lists under the stream's lock: a write takes a spare chunk or makes
 * one, fills it and appends it to the data list, and a removing read drains chunks from the front
 * and hands the emptied ones back as spares. f_summarySize follows the bytes in the data list, so
 * it changes inside the same exclusive hold as that list. takeChunk and recycleChunk take no lock
 * themselves and rely on the caller's hold.
 */
#include "core/unaMemoryStream.h"

#include <algorithm>

unaMemoryStream::unaMemoryStream(int32_t lockTimeout)
    : unaAbstractStream(lockTimeout), f_chunks(unaCreate<unaObjectList>(false, false)),
      f_emptyChunks(unaCreate<unaObjectList>(false, false))
{
    f_chunks->setSingleThreaded(true);
    f_emptyChunks->setSingleThreaded(true);
}

unaMemoryStream::~unaMemoryStream()
{
    // Normally empty by now (BeforeDestruction); otherwise the lists free what is left.
    f_chunks->setAutoFree(true);
    f_emptyChunks->setAutoFree(true);
}

void unaMemoryStream::BeforeDestruction()
{
    // If the lock is not had in time, doClear leaves the chunks in place and the destructor's
    // auto-free deals with them.
    doClear();
    unaAbstractStream::BeforeDestruction();
}

int32_t unaMemoryStream::seek(int32_t, bool)
{
    return 0;
}

int32_t unaMemoryStream::seekD(int32_t)
{
    return 0;
}

int32_t unaMemoryStream::getPosition()
{
    return 0;
}

int32_t unaMemoryStream::doGetSize()
{
    // Relaxed order is enough for a momentary figure; the chunks themselves are guarded by the
    // lock, not by this counter.
    return f_summarySize.load(std::memory_order_relaxed);
}

int32_t unaMemoryStream::doGetAvailableSize()
{
    return getSize();
}

unaStreamChunk* unaMemoryStream::takeChunk(const void* buf, int32_t size)
{
    unaStreamChunk* chunk = nullptr;
    const int32_t cached = f_emptyChunks->count();
    if (cached == 0) {
        chunk = unaCreate<unaStreamChunk>(buf, size);
    } else {
        // The first cached block that is large enough, else the last one (it grows).
        int32_t index = cached - 1;
        for (int32_t i = 0; i < cached; ++i) {
            if (static_cast<unaStreamChunk*>(f_emptyChunks->get(i))->bufSize() >= size) {
                index = i;
                break;
            }
        }
        chunk = static_cast<unaStreamChunk*>(f_emptyChunks->get(index));
        // The chunk is used after it leaves the list, so this removal must not free it.
        f_emptyChunks->removeByIndex(index, 0);
        chunk->setBufData(buf, size);
    }
    if (chunk->getSize() != size) { // its block could not grow
        recycleChunk(chunk);
        return nullptr;
    }
    return chunk;
}

void unaMemoryStream::recycleChunk(unaStreamChunk* chunk)
{
    const int32_t cached = f_emptyChunks->count();
    if (uint32_t(cached) < maxCacheSize()) {
        if (f_emptyChunks->add(chunk) < 0)
            unaFree(chunk);
        return;
    }
    // A full cache keeps the largest blocks: the chunk replaces the first smaller one.
    for (int32_t i = 0; i < cached; ++i) {
        // Only a strictly smaller block gives way: with blocks of 100 and 200 cached, a 150
        // replaces the 100, while another 100 is freed. A limit of 0 leaves nothing to compare, so
        // the chunk is freed.
        if (static_cast<unaStreamChunk*>(f_emptyChunks->get(i))->bufSize() < chunk->bufSize()) {
            f_emptyChunks->setItem(i, chunk, 1);
            return;
        }
    }
    unaFree(chunk);
}

int32_t unaMemoryStream::doWrite(const void* buf, int32_t size)
{
    int32_t result = 0;
    if (buf != nullptr && size > 0 && acquire(false, streamLockTimeout)) {
        unaStreamChunk* chunk = takeChunk(buf, size);
        if (chunk != nullptr) {
            if (f_chunks->add(chunk) >= 0) {
                f_summarySize.fetch_add(size, std::memory_order_relaxed);
                result = size;
            } else {
                recycleChunk(chunk);
            }
        }
        releaseWO();
    }
    // Runs after the lock is released, and also when nothing was stored.
    unaAbstractStream::doWrite(buf, size); // the data event
    return result;
}

int32_t unaMemoryStream::doRead(void* buf, int32_t size, bool remove)
{
    if (size <= 0 || !acquire(!remove, streamLockTimeout))
        return 0;
    const int32_t held = f_summarySize.load(std::memory_order_relaxed);
    int32_t want = size < held ? size : held;
    int32_t done = 0;
    int32_t index = 0;
    auto* out = static_cast<uint8_t*>(buf);
    // With blocks of 100 and 50 bytes, a removing read of 120 takes 100 from the first and
    // recycles it, then 20 from the second, which stays in front with 30. A peek leaves the chunks
    // in place and steps the index instead.
    while (want > 0 && index < f_chunks->count()) {
        auto* chunk = static_cast<unaStreamChunk*>(f_chunks->get(index));
        const int32_t n = chunk->read(out != nullptr ? out + done : nullptr, want, remove);
        done += n;
        want -= n;
        if (remove && chunk->getSize() <= 0) {
            f_chunks->removeByIndex(index, 0); // the next chunk moves to this index
            recycleChunk(chunk);
        } else {
            ++index;
        }
    }
    if (remove)
        f_summarySize.fetch_sub(done, std::memory_order_relaxed);
    releaseRO();
    return done;
}

void unaMemoryStream::doClear()
{
    if (!acquire(false, streamLockTimeout))
        return;
    // Auto-free is on only for the clearing; at other times chunks must survive removal because
    // they move between the lists. Spare chunks go too, so a reserve made earlier is lost.
    f_chunks->setAutoFree(true);
    f_emptyChunks->setAutoFree(true);
    f_chunks->clear(2, false);
    f_emptyChunks->clear(2, false);
    f_chunks->setAutoFree(false);
    f_emptyChunks->setAutoFree(false);
    f_summarySize.store(0, std::memory_order_relaxed);
    releaseWO();
}

bool unaMemoryStream::reserveChunks(int32_t count, int32_t size)
{
    if (count <= 0 || size <= 0 || !acquire(false, streamLockTimeout))
        return false;
    bool ok = true;
    // The limit is capped before the cast so that a huge value cannot turn negative. With count 16
    // and a limit of 10, the data list gets room for 16 and the cache is filled to 10.
    const int32_t wanted = std::min<int32_t>(count, int32_t(std::min<uint32_t>(maxCacheSize(), INT32_MAX)));
    f_chunks->setCapacity(uint32_t(count));
    f_emptyChunks->setCapacity(uint32_t(wanted));
    // Chunks already cached count towards wanted, whatever their size. After a failure, those
    // added so far stay cached.
    for (int32_t i = f_emptyChunks->count(); ok && i < wanted; ++i) {
        auto* chunk = unaCreate<unaStreamChunk>(nullptr, size);
        ok = chunk->bufSize() >= size && f_emptyChunks->add(chunk) >= 0;
        if (!ok)
            unaFree(chunk);
    }
    releaseWO();
    return ok;
}

int32_t unaMemoryStream::firstChunkSize()
{
    if (!acquire(true, streamLockTimeout))
        return 0;
    int32_t size = 0;
    if (f_chunks->count() > 0)
        size = static_cast<unaStreamChunk*>(f_chunks->get(0))->getSize();
    releaseRO();
    return size;
}

int32_t unaMemoryStream::cachedChunkBufSize(int32_t index)
{
    if (!acquire(true, streamLockTimeout))
        return -1;
    int32_t size = -1;
    if (index >= 0 && index < f_emptyChunks->count())
        size = static_cast<unaStreamChunk*>(f_emptyChunks->get(index))->bufSize();
    releaseRO();
    return size;
}
