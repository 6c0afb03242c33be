#pragma once
// unaStreamChunk: one block of bytes in a memory stream, consumed from the front.
//
// The block only grows, so a chunk reused for blocks of equal size allocates nothing. A chunk
// does no locking: its stream serializes every access.

#include "core/unaObject.h"

#include <cstdint>

class unaStreamChunk : public unaObject {
public:
    /// An empty block, then setBufData(buf, size).
    unaStreamChunk(const void* buf, int32_t size);
    ~unaStreamChunk() override;

    /// Grows the block to size bytes when it is smaller, copies size bytes from buf (null buf:
    /// the chunk holds no data) and starts reading at the front again. When memory cannot be
    /// had the chunk holds no data.
    void setBufData(const void* buf, int32_t size);
    /// Delivers the smaller of size and the remaining bytes into buf (null: nowhere); remove
    /// consumes them. Returns that number (0 when there is nothing to deliver).
    int32_t read(void* buf, int32_t size, bool remove);
    /// Remaining bytes.
    int32_t getSize() const { return f_dataSize - f_offset; }

    void* data() const { return f_buf; }
    int32_t bufSize() const { return f_bufSize; }

private:
    uint8_t* f_buf = nullptr;
    int32_t f_bufSize = 0;
    int32_t f_dataSize = 0;
    int32_t f_offset = 0;
};
