// How it works: the stream keeps its own position (f_fileOffset) and uses positioned reads
// and writes (pread, pwrite), so a peek never has to move a shared file pointer back and the
// unlocked seek and getPosition are plain atomic stores and loads. The file is opened without
// blocking so that a FIFO in its place cannot hang the opener; only regular files are kept.

#include "core/unaFileStream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A stream built without a file name stays closed and not valid until initStream succeeds. An open
// that fails here is not reported, so the caller has to check isValid.
unaFileStream::unaFileStream(const std::string& fileName, uint32_t access, uint32_t shareMode, bool loop,
                             uint32_t fileFlags)
    : unaAbstractStream(1000), f_fileName(fileName), f_access(access), f_shareMode(shareMode), f_loop(loop),
      f_fileFlags(fileFlags)
{
    f_isValid.store(false, std::memory_order_relaxed);
    if (!fileName.empty())
        initStream(fileName, f_access, f_shareMode, loop, f_fileFlags);
}

// Takes no lock. After BeforeDestruction has run, closeHandle finds -1 and does nothing.
unaFileStream::~unaFileStream()
{
    closeHandle();
}

void unaFileStream::BeforeDestruction()
{
    close();
    unaAbstractStream::BeforeDestruction();
}

// Opens under the exclusive lock, so no read or write sees the handle, position and size half
// replaced. The old file is closed first: when the new one cannot be opened, the stream ends up
// closed, with the new name already stored.
bool unaFileStream::initStream(const std::string& fileName, uint32_t access, uint32_t /*shareMode*/, bool loop,
                               uint32_t /*fileFlags*/)
{
    if (!acquire(false, streamLockTimeout))
        return false;
    closeHandle();
    {
        std::lock_guard<std::mutex> guard(f_fileNameMutex);
        f_fileName = fileName;
    }
    f_loop.store(loop, std::memory_order_relaxed);

    int mode = O_RDONLY;
    if ((access & accessWrite) != 0)
        mode = (access & accessRead) != 0 ? O_RDWR : O_WRONLY;
    // O_CREAT applies whatever the access, so opening a missing file for reading creates it too.
    int fd = open(fileName.c_str(), mode | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd >= 0) {
        struct stat st {};
        // The check is made on the open descriptor rather than on the name, so what is tested is
        // exactly what later reads and writes use.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
        } else {
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    f_handle.store(fd, std::memory_order_relaxed);
    f_fileOffset.store(0, std::memory_order_relaxed);
    if (fd >= 0)
        refreshSize();
    f_isValid.store(fd >= 0, std::memory_order_relaxed);
    releaseWO();
    return fd >= 0;
}

void unaFileStream::close()
{
    // Closed even when the lock is not had in time: the file must not outlive its stream.
    const bool locked = acquire(false, streamLockTimeout);
    closeHandle();
    if (locked)
        releaseWO();
}

// The exchange hands the descriptor to one caller only, so repeated calls cannot close a number
// that the system has since given to another file.
void unaFileStream::closeHandle()
{
    f_isValid.store(false, std::memory_order_relaxed);
    const int fd = f_handle.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0)
        ::close(fd);
}

// Asks the system each time, so growth by other processes is seen. Sizes are capped: a 3 GiB file
// gives 2147483647. On failure f_summarySize keeps its last value.
int32_t unaFileStream::refreshSize()
{
    const int fd = f_handle.load(std::memory_order_relaxed);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    const auto size = static_cast<int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
    f_summarySize.store(size, std::memory_order_relaxed);
    return size;
}

// Works in 64 bits so that adding the size cannot overflow: with a 100-byte file, seek(-10, false)
// gives 90 and seek(-101, false) gives -1. A target past the end is accepted; a write there
// extends the file, and the gap reads as zeros.
int32_t unaFileStream::seek(int32_t position, bool fromBeggining)
{
    if (f_handle.load(std::memory_order_relaxed) < 0)
        return -1;
    int64_t target = position;
    if (!fromBeggining) {
        const int32_t size = refreshSize();
        if (size < 0)
            return -1;
        target += size;
    }
    if (target < 0 || target > INT32_MAX)
        return -1;
    f_fileOffset.store(static_cast<int32_t>(target), std::memory_order_relaxed);
    return static_cast<int32_t>(target);
}

// Only the lower side is clamped: from position 5 a delta of -20 gives 0, while a target past
// INT32_MAX gives -1 and leaves the position alone.
int32_t unaFileStream::seekD(int32_t delta)
{
    const int32_t current = getPosition();
    if (current < 0)
        return -1;
    const int64_t target = std::max<int64_t>(0, int64_t(current) + delta);
    return target > INT32_MAX ? -1 : seek(static_cast<int32_t>(target), true);
}

int32_t unaFileStream::getPosition()
{
    if (f_handle.load(std::memory_order_relaxed) < 0)
        return -1;
    return f_fileOffset.load(std::memory_order_relaxed);
}

// Returns a copy made under the name's own mutex, so it need not wait for a long read or write
// holding the stream's lock.
std::string unaFileStream::fileName() const
{
    std::lock_guard<std::mutex> guard(f_fileNameMutex);
    return f_fileName;
}

void unaFileStream::doClear()
{
    if (!acquire(false, streamLockTimeout))
        return;
    const int fd = f_handle.load(std::memory_order_relaxed);
    if (fd >= 0)
        (void)ftruncate(fd, 0);
    unaAbstractStream::doClear(); // size and position 0
    // Reads and writes here go by f_fileOffset. Left at 100, it would make the next 10-byte write
    // produce a 110-byte file that starts with 100 zeros.
    f_fileOffset.store(0, std::memory_order_relaxed);
    releaseWO();
}

int32_t unaFileStream::doWrite(const void* buf, int32_t size)
{
    int32_t result = 0;
    if (isValid() && buf != nullptr && size > 0 && acquire(false, streamLockTimeout)) {
        const int fd = f_handle.load(std::memory_order_relaxed);
        const int32_t start = f_fileOffset.load(std::memory_order_relaxed);
        int64_t done = 0;
        // The whole range is checked before the first byte goes out: at position 2147483640 a
        // write of 10 bytes is refused and nothing changes.
        if (fd >= 0 && int64_t(start) + size <= INT32_MAX) {
            const auto* bytes = static_cast<const char*>(buf);
            while (done < size) {
                // pwrite may take fewer bytes than asked, so the loop goes on with the rest until
                // all are written or an error ends it.
                const ssize_t n = pwrite(fd, bytes + done, static_cast<size_t>(size - done), start + done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += n;
            }
        }
        // The position follows the bytes that reached the file, also when the write stopped early
        // and the result is 0.
        f_fileOffset.store(static_cast<int32_t>(start + done), std::memory_order_relaxed);
        refreshSize();
        result = done == size ? size : 0;
        releaseWO();
    }
    unaAbstractStream::doWrite(buf, size); // the data event, as in every stream
    return result;
}

// A removing read changes the position and so needs the lock exclusively; peeks share it. Returns
// the bytes delivered, which may be fewer than size at the end of the file or after an error.
int32_t unaFileStream::doRead(void* buf, int32_t size, bool remove)
{
    if (!isValid() || size <= 0 || !acquire(!remove, streamLockTimeout))
        return 0;
    const int fd = f_handle.load(std::memory_order_relaxed);
    const bool wrap = loop();
    int64_t pos = f_fileOffset.load(std::memory_order_relaxed);
    int32_t done = 0;
    bool justWrapped = false;
    char scratch[4096]; // target of skipped bytes when buf is null
    while (fd >= 0 && done < size) {
        char* dst = buf ? static_cast<char*>(buf) + done : scratch;
        // Skipping goes through scratch in pieces: 10000 bytes take reads of 4096, 4096 and 1808
        // when the file supplies them in full.
        const size_t want = buf ? size_t(size - done) : std::min(sizeof scratch, size_t(size - done));
        const ssize_t n = pread(fd, dst, want, pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            // End of the file: go on from the start when looping, unless the start has
            // nothing either (an empty file would loop for ever).
            if (!wrap || justWrapped)
                break;
            pos = 0;
            justWrapped = true;
            continue;
        }
        // Cleared after every successful read, so a short file can wrap repeatedly: looping over 3
        // bytes, a read of 10 from position 0 makes three full passes, takes one more byte and
        // ends at position 1.
        justWrapped = false;
        done += static_cast<int32_t>(n);
        pos += n;
    }
    if (remove)
        f_fileOffset.store(static_cast<int32_t>(std::min<int64_t>(pos, INT32_MAX)), std::memory_order_relaxed);
    if (remove)
        releaseWO();
    else
        releaseRO();
    return done;
}

int32_t unaFileStream::doGetSize()
{
    return refreshSize();
}

// When looping, the whole file can be read from any position, so the position is not subtracted.
// Otherwise a position beyond the end, say 150 in a 100-byte file, gives 0 instead of a negative
// count.
int32_t unaFileStream::doGetAvailableSize()
{
    if (loop())
        return f_summarySize.load(std::memory_order_relaxed);
    return std::max(0, getSize() - getPosition());
}
