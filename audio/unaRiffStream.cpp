// How it works: the writer is a software device that is never paced by a timer. write() does
// not queue: it appends to the file stream at once, on the caller's thread, and counts the
// bytes in f_streamSize. The device thread only looks at the input stream, which nothing fills
// in normal use. The header goes in at open with zero sizes; close writes the two sizes, so a
// file whose process died keeps zeros there. Appends and the patch share one mutex, so the
// sizes written at close always match the bytes in the file.

#include "audio/unaRiffStream.h"

#include "audio/unaWaveFormat.h"
#include "core/unaFileStream.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t closeTimeout = 10012;
constexpr uint32_t nonRealTimeDelayMs = 10; // longest wait for input in one device step
constexpr uint32_t flushPollMs = 50;
constexpr int flushPollsWithoutChange = 21;
constexpr uint32_t plainRecordBytes = 18; // WAVEFORMATEX with cbSize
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
    f_srcChunk.assign(chunk, 0);
    f_dstChunk.assign(chunk, 0);
    f_nonrealTimeDelay = nonRealTimeDelayMs;

    std::lock_guard<std::mutex> guard(f_appendLock);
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

bool unaRiffStream::internalFlush(bool waitForComplete)
{
    if (!isOpen())
        return false;
    if (!waitForComplete) {
        if (unaAbstractStream* in = inStream())
            in->clear();
        return true;
    }
    // Steps without waiting while the queue drains; the step delay is restored afterwards, so
    // a flush outside close does not leave the device thread spinning.
    const uint32_t savedDelay = f_nonrealTimeDelay.exchange(0, relaxed);
    uint32_t queued = getDataAvailable(true);
    int polls = 0;
    while (unaThread::status() == unatsRunning && getThreadId() != platform::currentThreadId() &&
           getDataAvailable(true) > 0 && polls < flushPollsWithoutChange) {
        platform::sleepMs(flushPollMs);
        const uint32_t now = getDataAvailable(true);
        if (now != queued) {
            queued = now;
            polls = 0;
        } else {
            ++polls;
        }
    }
    f_nonrealTimeDelay.store(savedDelay, relaxed);
    return true;
}

uint32_t unaRiffStream::internalWrite(const void* buf, uint32_t size)
{
    // (The channel selection mask would apply here; it is off.)
    return appendData(buf, size);
}

bool unaRiffStream::deviceStep(WAVEHDR* header, bool signaled)
{
    const bool result = unaWaveSoftwareDevice::deviceStep(header, signaled);
    if (result && !f_srcChunk.empty()) {
        const uint32_t got = readInChunk(f_srcChunk.data(), static_cast<uint32_t>(f_srcChunk.size()), srcFormatExt());
        if (got > 0)
            appendData(f_srcChunk.data(), got);
    }
    return result;
}

uint32_t unaRiffStream::appendData(const void* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    // Only an open writer takes data: before open the file still holds whatever it held.
    if (!isOpen() || (f_closing.load(relaxed) && !f_flushing.load(relaxed)))
        return 0;
    std::lock_guard<std::mutex> guard(f_appendLock);
    if (!f_headerWritten || f_appendStopped || f_riffStream == nullptr)
        return 0;
    const uint64_t total = uint64_t(f_streamSize.load(relaxed)) + size;
    if (total > std::min(f_appendLimit, dataLimitBytes())) {
        f_appendStopped = true; // the file keeps a gap-free beginning of the recording
        return 0;
    }
    const auto wanted = static_cast<int32_t>(size);
    if (f_riffStream->write(buf, wanted) == wanted) {
        f_streamSize.fetch_add(size, relaxed);
        return size;
    }
    // Refused or cut short: the next write goes where this one began, so the data stays
    // contiguous and any bytes of this one are overwritten.
    f_riffStream->seek(static_cast<int32_t>(f_dataSizeOfs.load(relaxed) + 4 + f_streamSize.load(relaxed)), true);
    return 0;
}
