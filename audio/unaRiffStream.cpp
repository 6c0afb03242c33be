// How it works: the writer is a software device that is never paced by a timer. write() runs on
// the producer's thread (the mixer's timer thread) and only queues the bytes in the input
// stream, one stream block per write. The device thread wakes on the stream's data event and
// appends the oldest block to the file stream, counting it in f_streamSize. Taking a block and
// appending it happen under one mutex, which flush and close also take when they drain the queue
// themselves, so the file receives the writes in order and whole. The header goes in at open
// with zero sizes. Close sets the closing flag (write refuses from then on), stops the device
// thread, waits once on the input stream's lock for a write that was already past its check,
// appends whatever is left in doClose and patches the two sizes in afterClose, so they describe
// exactly the data in the file. A file whose process died keeps zeros there.

#include "audio/unaRiffStream.h"

#include "audio/unaWaveFormat.h"
#include "core/unaFileStream.h"
#include "core/unaMemoryStream.h"
#include "platform/ThreadId.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t closeTimeout = 10012;
constexpr uint32_t nonRealTimeDelayMs = 10;   // longest wait for input in one device step
constexpr uint32_t writeLockChunkPeriods = 4; // longest wait of write() for the queue's lock
constexpr uint32_t plainRecordBytes = 18;     // WAVEFORMATEX with cbSize
constexpr uint32_t extensibleExtraBytes = 22;

constexpr auto relaxed = std::memory_order_relaxed;

void putBytes(std::vector<uint8_t>& out, const char* text)
{
    out.insert(out.end(), text, text + std::strlen(text));
}

void putLE16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLE32(std::vector<uint8_t>& out, uint32_t v)
{
    putLE16(out, v & 0xFFFF);
    putLE16(out, v >> 16);
}

/// The first n bytes of a format record in file order (little-endian fields). Bytes past the
/// extensible part are codec-specific and copied as they are.
void putFormatRecord(std::vector<uint8_t>& out, const WAVEFORMATEX& f, uint32_t n)
{
    std::vector<uint8_t> rec;
    putLE16(rec, f.wFormatTag);
    putLE16(rec, f.nChannels);
    putLE32(rec, f.nSamplesPerSec);
    putLE32(rec, f.nAvgBytesPerSec);
    putLE16(rec, f.nBlockAlign);
    putLE16(rec, f.wBitsPerSample);
    putLE16(rec, f.cbSize);
    const auto* raw = reinterpret_cast<const uint8_t*>(&f);
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= extensibleExtraBytes) {
        const auto& e = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
        putLE16(rec, e.wValidBitsPerSample);
        putLE32(rec, e.dwChannelMask);
        putLE32(rec, e.SubFormat.Data1);
        putLE16(rec, e.SubFormat.Data2);
        putLE16(rec, e.SubFormat.Data3);
        rec.insert(rec.end(), e.SubFormat.Data4, e.SubFormat.Data4 + 8);
        rec.insert(rec.end(), raw + plainRecordBytes + extensibleExtraBytes, raw + plainRecordBytes + f.cbSize);
    } else {
        rec.insert(rec.end(), raw + plainRecordBytes, raw + plainRecordBytes + f.cbSize);
    }
    rec.resize(n); // 16 for PCM: the record without its cbSize
    out.insert(out.end(), rec.begin(), rec.end());
}

/// Blanks and control characters (bytes up to 32) at either end do not make a name.
bool isBlankName(const std::string& name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

} // namespace

unaRiffStream::unaRiffStream(const std::string& fileName, const WAVEFORMATEX& srcFormat, uint32_t dstFormatTag,
                             unaMsAcm* acm)
    : unaWaveSoftwareDevice(false, false, 0), f_fileName(fileName), f_riffDstFormatTag(dstFormatTag), f_acm(acm)
{
    duplicateFormat(&srcFormat, f_riffSrcFormat);
    f_status = statusReady;
}

unaRiffStream::~unaRiffStream()
{
    freeStream();
    std::free(f_riffSrcFormat);
}

void unaRiffStream::AfterConstruction()
{
    unaWaveSoftwareDevice::AfterConstruction();
    if (status() == statusReady && f_riffSrcFormat != nullptr)
        f_status = assignRIFileWriteSrc(fileName(), *f_riffSrcFormat, f_riffDstFormatTag);
}

void unaRiffStream::BeforeDestruction()
{
    // Closing here, while the writer is whole, patches the sizes of an open file.
    close(closeTimeout);
    unaWaveSoftwareDevice::BeforeDestruction();
}

std::string unaRiffStream::fileName() const
{
    std::lock_guard<std::mutex> guard(f_fileNameMutex);
    return f_fileName;
}

uint32_t unaRiffStream::maxDataBytes(uint32_t headerBytes)
{
    if (headerBytes >= fileSizeLimitBytes)
        return 0;
    // Odd data needs a pad byte, so the room left is rounded down to an even count.
    return (fileSizeLimitBytes - headerBytes) & ~1u;
}

void unaRiffStream::freeStream()
{
    std::lock_guard<std::mutex> guard(f_appendLock);
    unaFree(f_riffStream);
    f_riffStream = nullptr;
    f_headerWritten = false;
}

int32_t unaRiffStream::assignRIFileWriteSrc(const std::string& fileName, const WAVEFORMATEX& srcFormat,
                                            uint32_t dstFormatTag)
{
    // Closed before the status changes, so an open writer completes its current file first.
    close(closeTimeout);
    f_status = statusBusy;
    try {
        freeStream();
        f_streamSize = 0;
        {
            std::lock_guard<std::mutex> guard(f_fileNameMutex);
            f_fileName = fileName;
        }
        // Work on a copy: srcFormat may be the stored copy that is replaced here.
        WAVEFORMATEX* copy = nullptr;
        duplicateFormat(&srcFormat, copy);
        const WAVEFORMATEX& format = copy != nullptr ? *copy : srcFormat;

        setSampling(format.nSamplesPerSec, format.wBitsPerSample, format.nChannels);
        int32_t result = statusNoCodec;
        if (dstFormatTag == WAVE_FORMAT_PCM && applyFormat(false, &format))
            result = statusReady;
        // Other tags would need a codec; none is built, with or without an enumerator.

        if (copy != nullptr) {
            std::free(f_riffSrcFormat);
            f_riffSrcFormat = copy;
        }
        f_riffDstFormatTag = dstFormatTag;

        if (result == statusReady) {
            if (isBlankName(fileName)) {
                result = statusBadName;
            } else {
                // Creates the file when it is missing; an existing one is left as it is until open.
                auto* stream = unaCreate<unaFileStream>(fileName, unaFileStream::accessReadWrite,
                                                        unaFileStream::shareRead | unaFileStream::shareWrite, false,
                                                        unaFileStream::fileFlagsNormal);
                std::lock_guard<std::mutex> guard(f_appendLock);
                f_riffStream = stream;
            }
        }
        f_status = result;
    } catch (...) {
        // Out of memory: the status stays "busy", which open refuses.
    }
    return status();
}

int64_t unaRiffStream::internalGetPosition()
{
    return streamSize();
}

std::vector<uint8_t> unaRiffStream::buildHeader() const
{
    const WAVEFORMATEX* ext = dstFormatExt();
    if (ext == nullptr)
        return {};
    const WAVEFORMATEX* record = ext;
    uint32_t n = ext->cbSize + plainRecordBytes;
    // Mono and stereo PCM and float are written as the plain record readers know best.
    WAVEFORMATEX* plain = nullptr;
    if (ext->nChannels < 3 && extToFormat(ext, plain, true, 0)) {
        record = plain;
        n = plain->wFormatTag == WAVE_FORMAT_PCM ? 16 : plain->cbSize + plainRecordBytes;
    }
    std::vector<uint8_t> header;
    header.reserve(28 + n);
    putBytes(header, "RIFF");
    putLE32(header, 0);
    putBytes(header, "WAVE");
    putBytes(header, "fmt ");
    putLE32(header, n);
    putFormatRecord(header, *record, n);
    putBytes(header, "data");
    putLE32(header, 0);
    std::free(plain);
    return header;
}

MMRESULT unaRiffStream::afterOpen()
{
    MMRESULT r = unaWaveSoftwareDevice::afterOpen();
    const int32_t st = status();
    if (r == MMSYSERR_NOERROR && st != 0 && st != statusReady)
        r = MMSYSERR_INVALPARAM;
    if (r != MMSYSERR_NOERROR)
        return r;

    const uint32_t chunk = chunkSize();
    f_dstChunkSize = chunk; // no codec: the file takes the source chunks as they are
    f_nonrealTimeDelay = nonRealTimeDelayMs;
    if (unaAbstractStream* in = inStream()) {
        in->setMaxSize(static_cast<int32_t>(queueLimitBytes()));
        // The mixer's timer thread queues a chunk per tick: ready for as many as the cache keeps,
        // so that a short stall of the disk costs no allocation there.
        if (unaMemoryStream* queue = dynamic_cast<unaMemoryStream*>(in))
            queue->reserveChunks(static_cast<int32_t>(queue->maxCacheSize()), static_cast<int32_t>(chunk));
    }

    std::lock_guard<std::mutex> guard(f_appendLock);
    f_srcChunk.assign(chunk, 0);
    f_dstChunk.assign(chunk, 0);
    f_streamSize = 0;
    f_appendStopped = false;
    f_headerWritten = false;
    if (f_riffStream == nullptr)
        return MMSYSERR_INVALPARAM;
    if (!f_riffStream->initStream(fileName(), unaFileStream::accessReadWrite,
                                  unaFileStream::shareRead | unaFileStream::shareWrite, false,
                                  unaFileStream::fileFlagsNormal))
        return MMSYSERR_INVALPARAM;
    f_riffStream->clear();
    const std::vector<uint8_t> header = buildHeader();
    const auto headerBytes = static_cast<int32_t>(header.size());
    // A header that cannot be written fails the open rather than leave a file without one.
    if (header.empty() || f_riffStream->write(header.data(), headerBytes) != headerBytes) {
        f_riffStream->close();
        return MMSYSERR_INVALPARAM;
    }
    f_dataSizeOfs = static_cast<uint32_t>(f_riffStream->getPosition()) - 4;
    f_appendLimit = maxDataBytes(static_cast<uint32_t>(headerBytes));
    f_headerWritten = true;
    return MMSYSERR_NOERROR;
}

void unaRiffStream::afterClose(MMRESULT closeResult)
{
    unaWaveSoftwareDevice::afterClose(closeResult);

    std::lock_guard<std::mutex> guard(f_appendLock);
    if (f_headerWritten && f_riffStream != nullptr) {
        const uint32_t dataBytes = streamSize();
        const uint32_t dataEnd = f_dataSizeOfs.load(relaxed) + 4 + dataBytes;
        uint32_t fileBytes = dataEnd;
        if ((dataBytes & 1) != 0) {
            const uint8_t pad = 0;
            if (f_riffStream->seek(static_cast<int32_t>(dataEnd), true) >= 0 && f_riffStream->write(&pad, 1) == 1)
                ++fileBytes;
        }
        // The sizes come from the bytes counted, not from the file's length: bytes of a write
        // that failed half-way may lie past the data and must not be claimed.
        std::vector<uint8_t> field;
        putLE32(field, fileBytes - 8);
        if (f_riffStream->seek(4, true) >= 0)
            f_riffStream->write(field.data(), 4);
        field.clear();
        putLE32(field, dataBytes);
        if (f_riffStream->seek(static_cast<int32_t>(f_dataSizeOfs.load(relaxed)), true) >= 0)
            f_riffStream->write(field.data(), 4);
        f_riffStream->close();
    }
    f_headerWritten = false;
}

MMRESULT unaRiffStream::doClose(int32_t timeout)
{
    // close has set the closing flag, so write() refuses from now on. A write that passed its
    // check just before holds the input stream's lock until its bytes are queued: taking the
    // lock once waits for it, and then the queue is complete.
    if (unaAbstractStream* in = inStream()) {
        if (in->enter(false, timeout))
            in->leaveWO();
    }
    // Everything queued goes into the file before the sizes are patched. The queue only
    // shrinks now, and a write that fails is dropped, so this ends.
    appendQueued(UINT32_MAX, getDataAvailable(true));
    return unaWaveSoftwareDevice::doClose(timeout);
}

bool unaRiffStream::internalFlush(bool waitForComplete)
{
    if (!isOpen())
        return false;
    if (!waitForComplete) {
        // Queued bytes were accepted by write(): they are written, never thrown away.
        f_deviceEvent->setState(true);
        return true;
    }
    // Bounded by what is queued now, so a producer that keeps writing cannot hold the caller.
    appendQueued(UINT32_MAX, getDataAvailable(true));
    return true;
}

bool unaRiffStream::acceptsWrites() const
{
    return isOpen() && !(f_closing.load(relaxed) && !f_flushing.load(relaxed));
}

uint32_t unaRiffStream::queueLimitBytes() const
{
    const uint64_t bytes = uint64_t(chunkSize()) * chunkPerSecond() * queueLimitSeconds;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, INT32_MAX));
}

uint32_t unaRiffStream::internalWrite(const void* buf, uint32_t size)
{
    if (buf == nullptr || size == 0 || size > INT32_MAX || !acceptsWrites())
        return 0;
    unaAbstractStream* in = inStream();
    if (in == nullptr)
        return 0;
    uint32_t periodMs = waitInterval(); // 0 until the device loop runs
    if (periodMs == 0)
        periodMs = 1000 / std::max<uint32_t>(chunkPerSecond(), 1);
    if (!in->enter(false, static_cast<int32_t>(writeLockChunkPeriods * periodMs)))
        return 0;
    uint32_t result = 0;
    // Checked again under the lock: close takes this lock after setting its flag, so a write
    // is either refused here or queued before close drains the queue.
    if (acceptsWrites()) {
        const int32_t limit = in->maxSize();
        if (limit > 0 && int64_t(in->getSize()) + size >= limit)
            f_inOverloadTotal.fetch_add(size, relaxed);
        else
            result = static_cast<uint32_t>(std::max(in->write(buf, static_cast<int32_t>(size)), 0));
    }
    in->leaveWO();
    return result;
}

bool unaRiffStream::deviceStep(WAVEHDR* header, bool signaled)
{
    const bool result = unaWaveSoftwareDevice::deviceStep(header, signaled);
    if (result) {
        appendQueued(1, UINT64_MAX);
        // A backlog (after a slow disk) is worked off step by step without waiting for the
        // next write's data event.
        if (getDataAvailable(true) > 0)
            f_deviceEvent->setState(true);
    }
    return result;
}

void unaRiffStream::appendQueued(uint32_t maxWrites, uint64_t maxBytes)
{
    std::lock_guard<std::mutex> guard(f_appendLock);
    uint64_t taken = 0;
    for (uint32_t n = 0; n < maxWrites && taken < maxBytes; ++n) {
        bool keep = false;
        const uint32_t got = takeQueuedWrite(keep);
        if (got == 0)
            break;
        taken += got;
        if (keep)
            appendLocked(f_srcChunk.data(), got);
    }
}

uint32_t unaRiffStream::takeQueuedWrite(bool& keep)
{
    keep = false;
    unaAbstractStream* in = inStream();
    if (in == nullptr)
        return 0;
    // A memory stream keeps each write as one block; only this mutex's holder takes blocks out,
    // so the oldest block's size stays put until it is read.
    int32_t want = 0;
    if (f_inStreamIsunaMemoryStream.load(relaxed))
        want = static_cast<unaMemoryStream*>(in)->firstChunkSize();
    else
        want = std::min<int32_t>(in->getAvailableSize(), static_cast<int32_t>(chunkSize()));
    if (want <= 0)
        return 0;
    if (f_srcChunk.size() < static_cast<size_t>(want))
        f_srcChunk.resize(static_cast<size_t>(want)); // a write longer than a chunk; not the audio path
    const int32_t got = in->read(f_srcChunk.data(), want, true);
    if (got <= 0)
        return 0;
    const auto bytes = static_cast<uint32_t>(got);
    keep = checkDataChunk(f_srcChunk.data(), bytes, srcFormatExt());
    (keep ? f_inBytes : f_skipTotal).fetch_add(bytes, relaxed);
    return bytes;
}

void unaRiffStream::appendLocked(const void* buf, uint32_t size)
{
    if (!f_headerWritten || f_appendStopped || f_riffStream == nullptr)
        return;
    const uint64_t total = uint64_t(f_streamSize.load(relaxed)) + size;
    if (total > std::min(f_appendLimit, dataLimitBytes())) {
        f_appendStopped = true; // the file keeps a gap-free beginning of the recording
        return;
    }
    const auto wanted = static_cast<int32_t>(size);
    if (f_riffStream->write(buf, wanted) == wanted) {
        f_streamSize.fetch_add(size, relaxed);
        f_lastAppendThread.store(platform::currentThreadId(), relaxed);
        return;
    }
    // Refused or cut short: the next write goes where this one began, so the data stays
    // contiguous and any bytes of this one are overwritten.
    f_riffStream->seek(static_cast<int32_t>(f_dataSizeOfs.load(relaxed) + 4 + f_streamSize.load(relaxed)), true);
}
