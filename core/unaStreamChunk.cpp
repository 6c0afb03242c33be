/*
 * Refilling rewinds one reusable heap block, and reads copy from f_offset onward, advancing it
 * only when asked to consume.
 */
#include "core/unaStreamChunk.h"

#include <cstdlib>
#include <cstring>

unaStreamChunk::unaStreamChunk(const void* buf, int32_t size)
{
    setBufData(buf, size);
}

unaStreamChunk::~unaStreamChunk()
{
    std::free(f_buf);
}

void unaStreamChunk::setBufData(const void* buf, int32_t size)
{
    f_offset = 0;
    f_dataSize = 0;
    if (size < 0)
        size = 0;
    if (size > f_bufSize) {
        // A failed realloc leaves the old block allocated, so f_buf must keep owning it.
        void* grown = std::realloc(f_buf, size_t(size));
        if (grown == nullptr)
            return;
        f_buf = static_cast<uint8_t*>(grown);
        f_bufSize = size;
    }
    if (buf != nullptr && size > 0) {
        std::memcpy(f_buf, buf, size_t(size));
        f_dataSize = size;
    }
}

int32_t unaStreamChunk::read(void* buf, int32_t size, bool remove)
{
    const int32_t remaining = getSize();
    // With f_dataSize 10 and f_offset 8, asking for 5 gives 2; a negative size returns 0 below.
    const int32_t n = size < remaining ? size : remaining;
    if (n <= 0)
        return 0;
    if (buf != nullptr)
        std::memcpy(buf, f_buf + f_offset, size_t(n));
    if (remove)
        f_offset += n;
    return n;
}
