#pragma once
// unaFileStream: the stream interface on a disk file.
//
// Writes go to the current position (overwriting or extending the file) and move it on, reads
// take bytes from the current position, and seek moves it. A removing read moves the position
// past the bytes read; a peek (remove = false) leaves it where it was. With loop set, a read
// that reaches the end of the file goes on from the start. Positions and sizes are 32-bit:
// files of 2 GiB and more are outside this stream (their size reads as 2 GiB - 1, writes past
// that limit fail).
//
// Threads: writes, removing reads, clear, initStream and close take the stream's lock
// exclusively and peeks take it shared (10000 ms). seek, seekD, getPosition and the sizes take
// no lock; a caller that mixes them with writes on other threads serialises those calls itself.

#include "core/unaAbstractStream.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class unaFileStream : public unaAbstractStream {
public:
    // Access flags for opening: read, write or both.
    static constexpr uint32_t accessRead = 0x1;
    static constexpr uint32_t accessWrite = 0x2;
    static constexpr uint32_t accessReadWrite = accessRead | accessWrite;
    // Share flags. Linux has no mandatory share modes: they are kept but do not restrict anyone.
    static constexpr uint32_t shareRead = 0x1;
    static constexpr uint32_t shareWrite = 0x2;
    // File flags: only the plain file kind exists here; other values are kept and ignored.
    static constexpr uint32_t fileFlagsNormal = 0x80;

    /// Stores the values (lock timeout 1000) and, when fileName is not empty, opens the file
    /// with initStream.
    explicit unaFileStream(const std::string& fileName = {}, uint32_t access = accessReadWrite,
                           uint32_t shareMode = shareRead | shareWrite, bool loop = false,
                           uint32_t fileFlags = fileFlagsNormal);
    ~unaFileStream() override;
    /// Closes the file.
    void BeforeDestruction() override;

    /// Opens (or reopens) a file: an existing regular file is opened as it is (not
    /// truncated), a missing one is created empty. Position 0. True when the file is open;
    /// false for names that cannot be opened or created, for things that are not regular
    /// files (folders, FIFOs, devices) and when the lock is not had in time.
    bool initStream(const std::string& fileName, uint32_t access = accessReadWrite,
                    uint32_t shareMode = shareRead | shareWrite, bool loop = false,
                    uint32_t fileFlags = fileFlagsNormal);
    /// Closes the file; the stream is then not valid. Closing a closed stream does nothing.
    void close();

    /// Sets the position to position bytes from the start (fromBeggining) or from the end of
    /// the file. Returns the new position; -1 when no file is open or the target is before
    /// the start or past 2 GiB - 1 (the position then stays as it was).
    int32_t seek(int32_t position, bool fromBeggining = true) override;
    /// Moves the position by delta, stopping at 0. Returns the new position or -1 as seek.
    int32_t seekD(int32_t delta) override;
    /// The current position; -1 when no file is open.
    int32_t getPosition() override;

    std::string fileName() const;
    /// The values given at construction (initStream uses its own arguments).
    uint32_t access() const { return f_access; }
    uint32_t shareMode() const { return f_shareMode; }
    uint32_t fileFlags() const { return f_fileFlags; }
    bool loop() const { return f_loop.load(std::memory_order_relaxed); }
    void setLoop(bool value) { f_loop.store(value, std::memory_order_relaxed); }

protected:
    /// Truncates the file to 0 bytes and moves to position 0.
    void doClear() override;
    /// Writes at the position and moves it on. size when all bytes were written, else 0.
    int32_t doWrite(const void* buf, int32_t size) override;
    /// Reads from the position (wrapping to the start with loop); a null buf skips the bytes.
    int32_t doRead(void* buf, int32_t size, bool remove) override;
    /// The file size from the system (also kept in f_summarySize); -1 when no file is open.
    int32_t doGetSize() override;
    /// With loop the last size read, else size less position (not below 0).
    int32_t doGetAvailableSize() override;

private:
    void closeHandle(); // runs under the exclusive lock (or in destruction)
    int32_t refreshSize();

    std::atomic<int> f_handle{-1}; // file descriptor, -1 when closed
    mutable std::mutex f_fileNameMutex;
    std::string f_fileName;
    std::atomic<int32_t> f_fileOffset{0}; // the position: moved by writes, removing reads, seek
    uint32_t f_access;
    uint32_t f_shareMode;
    std::atomic<bool> f_loop;
    uint32_t f_fileFlags;
};
