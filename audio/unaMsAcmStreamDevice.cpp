/*
 * Moves audio chunks between a device, its in and out streams and other devices chained to it.
 * internalWrite queues data in the in stream, from which readInChunk takes it for the device;
 * deliverChunk passes finished data to the callback, to the consumers' write and to the out
 * stream. Overload limits derive from the chunk size that applyFormat computes. Opening and
 * closing run under the device lock and wait for f_openCloseEvent, which doOpen and doClose signal
 * here. Consumer and provider lists mirror each other, so a device must detach from both sides
 * before it is destroyed.
 */
#include "audio/unaMsAcmStreamDevice.h"

#include "audio/unaWave.h"
#include "audio/unaWaveFormat.h"
#include "core/unaMemoryStream.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

constexpr int32_t lockTimeoutWiring = 1000; // applyFormat, addConsumer, removeConsumer, assignStream
constexpr int32_t lockTimeoutOpen = 1100;   // open, whatever its timeout argument
constexpr int32_t closeTimeoutDefault = 10012;
constexpr int32_t threadStartTimeout = 10000;
constexpr uint32_t pollStepMs = 10; // waitForData without a stream

constexpr auto relaxed = std::memory_order_relaxed;

// The static cast is valid only while the flag matches the stream in the slot; the constructor,
// assignStream and releaseStream keep the two in step. A null stream stays null.
unaMemoryStream* asMemoryStream(unaAbstractStream* stream, bool isMemoryStream)
{
    return isMemoryStream ? static_cast<unaMemoryStream*>(stream) : nullptr;
}

} // namespace

unaMsAcmStreamDevice::unaMsAcmStreamDevice(bool createInStream, bool createOutStream, uint32_t inOverNum,
                                           uint32_t outOverNum, bool calcVolume)
{
    f_openCloseEvent = unaCreate<unaEvent>(false, false);
    f_deviceEvent = unaCreate<unaEvent>(false, false);
    if (createInStream) {
        f_inStream.store(unaCreate<unaMemoryStream>(streamLockTimeout));
        f_inStreamIsunaMemoryStream = true;
    }
    if (createOutStream) {
        f_outStream.store(unaCreate<unaMemoryStream>(streamLockTimeout));
        f_outStreamIsunaMemoryStream = true;
    }
    // The setters come after the streams exist, because they also size the cache of a memory
    // stream.
    setOverNumIn(inOverNum);
    setOverNumOut(outOverNum);
    f_careInStreamDestroy = true;
    f_careOutStreamDestroy = true;
    f_calcVolume = calcVolume;
    f_consumers = unaCreate<unaList>(uldt_ptr, false);
    f_notifyDevices = unaCreate<unaList>(uldt_ptr, false);
    for (auto& v : f_setVolume)
        v.store(100, relaxed);
}

unaMsAcmStreamDevice::~unaMsAcmStreamDevice()
{
    // BeforeDestruction has closed the device and stopped the thread; only memory is left.
    if (f_inStreamIsunaMemoryStream)
        inStream()->clear();
    if (f_outStreamIsunaMemoryStream)
        outStream()->clear();
    unaFree(f_deviceEvent);
    std::free(f_srcFormatExt);
    std::free(f_dstFormatExt);
    unaFree(f_openCloseEvent);
    // Both memory streams were emptied above whoever owns them; releaseStream frees a stream only
    // when this device owns it.
    releaseStream(true);
    releaseStream(false);
    unaFree(f_consumers);
    unaFree(f_notifyDevices);
}

void unaMsAcmStreamDevice::BeforeDestruction()
{
    close(closeTimeoutDefault);
    // Must run before the destructor, which frees the two lists that the detaching walks through.
    detachFromAll();
    // Headers are freed here, not in the destructor: freeing them needs the descendant's
    // unprepareHeader.
    freeAllHeaders();
    unaThread::BeforeDestruction();
}

// --- open, close, state ---------------------------------------------------------------------------

MMRESULT unaMsAcmStreamDevice::open(bool query, int32_t timeout, uint32_t flags, bool startDevice)
{
    return internalOpen(query, timeout, flags, startDevice);
}

MMRESULT unaMsAcmStreamDevice::close(int32_t timeout)
{
    return internalClose(timeout);
}

// A handle alone is not enough: it can be set while internalOpen is still waiting for the open
// report or running afterOpen.
bool unaMsAcmStreamDevice::isOpen() const
{
    return f_handle.load(relaxed) != 0 && f_openDone.load(relaxed);
}

// Opening a device that is already open succeeds without doing anything. A query stops after
// doOpen, so f_openDone stays false and isOpen does not report the device as open.
MMRESULT unaMsAcmStreamDevice::internalOpen(bool query, int32_t timeout, uint32_t flags, bool startDevice)
{
    if (!acquire(false, lockTimeoutOpen))
        return MMSYSERR_HANDLEBUSY;

    MMRESULT r = MMSYSERR_NOERROR;
    if (!isOpen()) {
        // Reset before doOpen, since doOpen may signal the event before it returns, as the base
        // version does. A reset after it would erase that report and the wait below would run into
        // its timeout.
        f_openCloseEvent->setState(false);
        r = doOpen(flags);
        if (r != MMSYSERR_NOERROR) {
            f_handle = 0;
        } else if (!query) {
            if (!f_openCloseEvent->waitFor(timeout)) {
                // The device opened but never reported it. close() would see a device that is
                // not open and do nothing, so the underlying device is closed here directly.
                doClose(closeTimeoutDefault);
                f_handle = 0;
                r = MMSYSERR_HANDLEBUSY;
            } else {
                r = afterOpen();
                if (r == MMSYSERR_NOERROR) {
                    // From here on isOpen can return true and writes are accepted. The thread
                    // starts after this, so it does not find a half-opened device.
                    f_openDone = true;
                    if (startDevice)
                        start(threadStartTimeout);
                }
            }
        }
    }
    releaseWO();
    return r;
}

MMRESULT unaMsAcmStreamDevice::internalClose(int32_t timeout)
{
    if (!acquire(false, timeout))
        return MMSYSERR_HANDLEBUSY;

    if (!isOpen()) {
        // A device that is not open may still hold headers. freeAllHeaders sets f_nextHdr back to
        // 0, so a repeated close skips this.
        if (f_nextHdr.load(relaxed) > 0)
            freeAllHeaders();
        releaseWO();
        return MMSYSERR_NOERROR;
    }

    // Flushing comes first because internalWrite refuses data as soon as f_openDone is cleared.
    flush(f_flushBeforeClose.load(relaxed));
    f_closing = true;
    f_openDone = false;
    // The thread is asked to stop before the headers are freed, so that it does not work on
    // headers that are going away.
    stop(timeout, false);
    freeAllHeaders();
    // Clears any earlier signal, so that the wait below answers to the report of this close and
    // not to an old one.
    f_openCloseEvent->setState(false);
    MMRESULT r = doClose(timeout);
    if (r == MMSYSERR_NOERROR) {
        // When the close report does not arrive in time the handle is cleared all the same, and
        // the caller gets MMSYSERR_HANDLEBUSY.
        r = f_openCloseEvent->waitFor(timeout) ? MMSYSERR_NOERROR : MMSYSERR_HANDLEBUSY;
        f_handle = 0;
    }
    afterClose(r);
    f_closing = false;
    releaseWO();
    return r;
}

// The base version has no hardware to wait for, so it signals the open event itself; otherwise
// internalOpen would wait out its timeout and fail. An override must make sure that the event gets
// signalled once the device is open.
MMRESULT unaMsAcmStreamDevice::doOpen(uint32_t /*flags*/)
{
    f_inOverloadTotal = 0;
    if (unaAbstractStream* s = inStream())
        s->clear();
    // Streams of either kind are emptied here, so a session does not begin with data left from the
    // one before.
    if (unaAbstractStream* s = outStream())
        s->clear();
    f_openCloseEvent->setState(true);
    return MMSYSERR_NOERROR;
}

// Signals at once for the same reason as doOpen. Only memory streams are emptied; a stream of
// another kind keeps its content until the next doOpen.
MMRESULT unaMsAcmStreamDevice::doClose(int32_t /*timeout*/)
{
    f_openCloseEvent->setState(true);
    if (f_inStreamIsunaMemoryStream)
        inStream()->clear();
    if (f_outStreamIsunaMemoryStream)
        outStream()->clear();
    return MMSYSERR_NOERROR;
}

MMRESULT unaMsAcmStreamDevice::afterOpen()
{
    // getPosition is computed from these counters, so the position starts again at 0 with each
    // open.
    f_inBytes = 0;
    f_outBytes = 0;
    // Silence is assumed until the first chunk passes detectSilence.
    f_isSilence = true;
    f_isSilenceFirstTime = true;
    return MMSYSERR_NOERROR;
}

// Runs whatever the close returned, so that getVolume does not keep showing the level of the last
// chunk.
void unaMsAcmStreamDevice::afterClose(MMRESULT /*closeResult*/)
{
    for (auto& v : f_volume)
        v.store(0, relaxed);
}

bool unaMsAcmStreamDevice::internalFlush(bool /*waitForComplete*/)
{
    return true;
}

std::string unaMsAcmStreamDevice::internalGetErrorText(MMRESULT errorCode)
{
    return mmErrorText(errorCode);
}

// Position in samples per channel, from the bytes counted since the open. With 16-bit stereo,
// 176400 bytes / 2 / 2 gives 44100, one second at 44100 samples per second.
int64_t unaMsAcmStreamDevice::internalGetPosition()
{
    const WAVEFORMATEX* dst = f_dstFormatExt;
    if (dst == nullptr)
        return 0;
    // Integer division: a compressed format with 4 bits per sample, or with 0, gives 0 here and is
    // caught by the test below.
    const int64_t bytesPerSample = dst->wBitsPerSample / 8;
    const int64_t channels = dst->nChannels;
    if (bytesPerSample == 0 || channels == 0)
        return 0; // the division would have no meaning
    const int64_t bytes = getMasterIsSrc() ? inBytes() : outBytes();
    return bytes / bytesPerSample / channels;
}

std::string unaMsAcmStreamDevice::getErrorText(MMRESULT errorCode)
{
    return internalGetErrorText(errorCode);
}

int64_t unaMsAcmStreamDevice::getPosition()
{
    return internalGetPosition();
}

// --- chunk geometry --------------------------------------------------------------------------------

bool unaMsAcmStreamDevice::applyFormat(bool isSrc, const WAVEFORMATEX* format)
{
    // Stores a copy of the format and derives the chunk size and overload limit of that side.
    // Returns false, with nothing changed, for a null format or a busy lock.
    if (format == nullptr)
        return false;
    if (!acquire(false, lockTimeoutWiring))
        return false;

    // A reference to the pointer, so that formatToExt can replace the stored record in place.
    WAVEFORMATEX*& stored = isSrc ? f_srcFormatExt : f_dstFormatExt;
    if (formatToExt(stored, format) == nullptr) {
        releaseWO();
        return false; // out of memory: keep the old format and geometry
    }
    (isSrc ? f_srcFormatInfo : f_dstFormatInfo) = formatToString(format);
    const WAVEFORMATEX& e = *stored;

    const bool pcm = formatIsPCM(format);
    uint32_t bytesPerSec;
    // A compressed format supplies its own byte rate. For PCM it is computed from rate, channels
    // and bits, with lower bounds of 1000, 1 and 8, so that zero fields still give a usable rate.
    if (!pcm && e.nAvgBytesPerSec != 0)
        bytesPerSec = e.nAvgBytesPerSec;
    else
        bytesPerSec = std::max<uint32_t>(e.nSamplesPerSec, 1000) * std::max<uint32_t>(e.nChannels, 1) *
                      std::max<uint32_t>(e.wBitsPerSample, 8) / 8;

    // 11025 bytes per second split into 49 chunks of 225 bytes instead of 50 uneven ones.
    uint32_t chunksPerSec = (bytesPerSec == 11025 && defaultChunksPerSecond == 50) ? 49 : defaultChunksPerSecond;
    // Only the master side sets f_chunkPerSecond and searches for a better count; the other side
    // keeps the starting count.
    const bool isMaster = (isSrc == getMasterIsSrc());
    if (isMaster) {
        if (pcm && std::gcd(bytesPerSec, chunksPerSec) != chunksPerSec) {
            // No whole number of bytes per chunk: look for a count that divides both the byte
            // rate and 1000 ms, so that chunks are equal and last whole milliseconds.
            chunksPerSec = defaultChunksPerSecond;
            // Rounds the rate up to a multiple of 5, so that the search below can end at 5 with an
            // exact division. For 5512 bytes per second this gives 5515, no larger count fits, and
            // the result is 5 chunks of 1103 bytes.
            if (std::gcd(bytesPerSec, 5u) == 1)
                bytesPerSec = (bytesPerSec / 5 + 1) * 5;
            // At 33075 bytes per second, 50 and 40 leave a remainder, and 49 divides the rate but
            // not 1000; 25 divides both and gives chunks of 1323 bytes, 40 ms each.
            while (chunksPerSec > 5 && (bytesPerSec % chunksPerSec != 0 || 1000 % chunksPerSec != 0))
                --chunksPerSec;
        }
        f_chunkPerSecond = chunksPerSec;
    }

    const uint32_t align = e.nBlockAlign != 0 ? e.nBlockAlign : 128;
    // Rounds up to whole blocks, so that a sample is not split between chunks. 22050 bytes per
    // second in 50 chunks is 441 bytes, which becomes 442 with a block of 2.
    const uint32_t chunk = (bytesPerSec / chunksPerSec + align - 1) / align * align;
    if (isMaster)
        f_chunkSize = chunk;
    else
        f_dstChunkSize = chunk;
    // The limit is a byte count derived from the chunk size, so it has to follow each change of
    // format.
    if (isSrc)
        f_inOverSize = f_inOverCN.load(relaxed) * chunk;
    else
        f_outOverSize = f_outOverCN.load(relaxed) * chunk;

    releaseWO();
    return true;
}

// Takes an extensible record: the geometry is computed from its plain form, then the stored record
// is replaced by an exact copy of the original.
bool unaMsAcmStreamDevice::applyFormatExt(bool isSrc, const WAVEFORMATEX* format)
{
    WAVEFORMATEX* plain = nullptr;
    if (!extToFormat(format, plain, true, 0))
        return false;
    bool result = false;
    // Held across both steps (applyFormat takes the lock again), so that no one sees the
    // converted record in place of the exact copy.
    if (acquire(false, lockTimeoutWiring)) {
        result = applyFormat(isSrc, plain);
        if (result)
            copyFormat(format, isSrc ? f_srcFormatExt : f_dstFormatExt, 0);
        releaseWO();
    }
    std::free(plain);
    return result;
}

// --- data ------------------------------------------------------------------------------------------

uint32_t unaMsAcmStreamDevice::write(const void* buf, uint32_t size)
{
    return internalWrite(buf, size);
}

uint32_t unaMsAcmStreamDevice::internalWrite(const void* buf, uint32_t size)
{
    // While the device is closing, only data written as part of a flush may still pass.
    if (!isOpen() || (f_closing.load(relaxed) && !f_flushing.load(relaxed)))
        return 0;
    unaAbstractStream* stream = inStream();
    if (stream == nullptr)
        return 0;
    // The lock covers both the size test and the write, so two writers cannot both pass the test
    // on the same free space. If the stream stays busy for four wait intervals the data is refused
    // and not counted as overload.
    if (!stream->enter(false, static_cast<int32_t>(4 * f_waitInterval.load(relaxed))))
        return 0;

    uint32_t result = 0;
    // The test comes before the write, so the queue can hold one write more than the depth.
    const uint32_t depth = f_inOverCN.load(relaxed);
    // With a depth of 4 and chunks of 3528 bytes the limit is 14112. A queue of exactly 14112
    // still takes a chunk; at 17640 the next one is dropped and its size added to the total. Depth
    // 0 turns the limit off.
    if (depth > 0 && static_cast<uint32_t>(stream->getAvailableSize()) > f_inOverSize.load(relaxed))
        f_inOverloadTotal.fetch_add(size, relaxed);
    else
        result = static_cast<uint32_t>(stream->write(buf, static_cast<int32_t>(size)));
    stream->leaveWO();
    return result;
}

uint32_t unaMsAcmStreamDevice::read(void* buf, uint32_t size)
{
    unaAbstractStream* stream = outStream();
    if (stream == nullptr)
        return 0;
    // Size 0 asks for the first queued chunk as a whole, which only a memory stream can measure.
    // The caller's buffer must be large enough for it, as its real size is not known here.
    if (size == 0) {
        unaMemoryStream* ms = asMemoryStream(stream, f_outStreamIsunaMemoryStream.load(relaxed));
        if (ms == nullptr)
            return 0;
        size = static_cast<uint32_t>(ms->firstChunkSize());
        if (size == 0)
            return 0;
    }
    return static_cast<uint32_t>(stream->read(buf, static_cast<int32_t>(size), true));
}

bool unaMsAcmStreamDevice::flush(bool waitForComplete)
{
    return internalFlush(waitForComplete);
}

uint32_t unaMsAcmStreamDevice::getDataAvailable(bool isIn)
{
    unaAbstractStream* stream = isIn ? inStream() : outStream();
    if (stream == nullptr)
        return 0;
    // A negative size from the stream counts as 0; cast directly, it would become a huge number
    // and satisfy waitForData.
    const int32_t n = stream->getAvailableSize();
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

bool unaMsAcmStreamDevice::waitForData(bool waitForInData, int32_t timeout, uint32_t expectedDataSize)
{
    unaAbstractStream* stream = waitForInData ? inStream() : outStream();
    const uint64_t mark = timeMark();
    // A negative timeout never expires by this test.
    auto timedOut = [&] { return timeout >= 0 && timeElapsed(mark) > static_cast<uint64_t>(timeout); };

    if (stream != nullptr) {
        // Without an expected size any data will do, and the stream's own wait covers that.
        if (expectedDataSize == 0)
            return stream->waitForData(timeout);
        // The event only tells that something happened to the stream, so the size is tested after
        // each wake-up: with 1000 bytes expected, an arrival of 400 leads to another wait.
        while (getDataAvailable(waitForInData) < expectedDataSize) {
            stream->dataEvent()->waitFor(timeout);
            if (timedOut())
                break;
        }
        // Counts once more instead of reporting the timeout, since the last bytes may have arrived
        // just as time ran out.
        return getDataAvailable(waitForInData) >= expectedDataSize;
    }

    // Without a stream the count is polled. A negative timeout returns at once: nothing could
    // ever change the count, so waiting without limit would hang.
    const bool onOwnThread = getThreadId() == platform::currentThreadId();
    // With no expected size, success means growth beyond this starting count.
    const uint32_t start = getDataAvailable(waitForInData);
    auto satisfied = [&] {
        const uint32_t now = getDataAvailable(waitForInData);
        return expectedDataSize > 0 ? now >= expectedDataSize : now > start;
    };
    while (!satisfied()) {
        if (timeout < 0 || timedOut())
            break;
        if (onOwnThread)
            sleepThread(pollStepMs);
        else
            platform::sleepMs(pollStepMs);
    }
    return satisfied();
}

uint32_t unaMsAcmStreamDevice::getVolume(int32_t channel)
{
    // The index wraps at 256 instead of being refused, so 256 reads channel 0. Only -1 asks for
    // the average.
    if (channel != -1)
        return f_volume[static_cast<uint32_t>(channel) & 0xFF].load(relaxed);
    const WAVEFORMATEX* master = getMasterIsSrc() ? f_srcFormatExt : f_dstFormatExt;
    uint32_t channels = master != nullptr ? master->nChannels : 1;
    // The bounds keep the divisor above 0 and the loop within the channels that checkDataChunk
    // measures. Levels of 100 and 301 average to 200, as the fraction is cut.
    channels = std::clamp<uint32_t>(channels, 1, maxChannels);
    uint64_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c)
        sum += f_volume[c].load(relaxed);
    return static_cast<uint32_t>(sum / channels);
}

uint32_t unaMsAcmStreamDevice::deliverChunk(const void* buf, uint32_t size, const WAVEFORMATEX* format)
{
    if (size == 0)
        return 0;
    // A rejected chunk reaches neither callback, consumers nor stream; its bytes are only added to
    // f_skipTotal.
    if (!checkDataChunk(buf, size, format)) {
        f_skipTotal.fetch_add(size, relaxed);
        return 0;
    }
    // Each stage below overwrites the result, so the caller gets the value of the last receiver
    // that took part.
    uint32_t result = 0;
    if (f_onDA) {
        f_onDA(this, buf, size);
        result = size;
    }
    // The list locks each call; a consumer removed meanwhile is simply not reached.
    for (int32_t i = 0; i < f_consumers->count(); ++i) {
        auto* consumer = static_cast<unaMsAcmStreamDevice*>(f_consumers->get(i));
        if (consumer != nullptr)
            result = consumer->write(buf, size);
    }
    if (unaAbstractStream* stream = outStream()) {
        const uint32_t depth = f_outOverCN.load(relaxed);
        // The same limit rule as in internalWrite, applied last: a full out stream does not keep
        // the chunk from the callback or the consumers.
        if (depth > 0 && static_cast<uint32_t>(stream->getAvailableSize()) > f_outOverSize.load(relaxed)) {
            f_outOverloadTotal.fetch_add(size, relaxed);
            result = 0;
        } else {
            result = static_cast<uint32_t>(stream->write(buf, static_cast<int32_t>(size)));
        }
    }
    return result;
}

uint32_t unaMsAcmStreamDevice::readInChunk(void* buf, uint32_t size, const WAVEFORMATEX* format)
{
    unaAbstractStream* stream = inStream();
    if (size == 0 || stream == nullptr)
        return 0;
    const int32_t read = stream->read(buf, static_cast<int32_t>(size), true);
    const uint32_t got = read > 0 ? static_cast<uint32_t>(read) : 0;
    // Fills the rest of the buffer with zeros so that no old data is left in it: 1000 bytes read
    // for a request of 1764 leave 764 to clear. This also happens when nothing was read.
    if (got < size && buf != nullptr)
        std::memset(static_cast<uint8_t*>(buf) + got, 0, size - got);
    if (got == 0)
        return 0;
    if (checkDataChunk(buf, got, format)) {
        // Only bytes that were read and accepted count towards the position, not the zeros added
        // above.
        f_inBytes.fetch_add(got, relaxed);
        return got;
    }
    f_skipTotal.fetch_add(got, relaxed);
    return 0;
}

bool unaMsAcmStreamDevice::checkDataChunk(const void* data, uint32_t size, const WAVEFORMATEX* format)
{
    if (data != nullptr && size > 0 && f_calcVolume.load(relaxed) && formatIsPCM(format)) {
        const uint32_t channels = format->nChannels;
        const uint32_t bits = format->wBitsPerSample;
        if (channels > 0) {
            // Samples per channel: 3528 bytes of 16-bit stereo are 28224 bits, divided by 32 gives
            // 882.
            const uint32_t samples = size * 8 / (channels * bits);
            for (uint32_t c = 0; c < std::min(channels, maxChannels); ++c) {
                const uint32_t level = waveGetVolume(data, samples, bits, false, c, channels);
                f_unVolume[c].store(level, relaxed);
                // The old level has to be saved before the next line replaces it.
                f_prevVolume[c].store(f_volume[c].load(relaxed), relaxed);
                f_volume[c].store(level, relaxed);
            }
        }
    }
    // The volume is measured before this verdict, so a chunk that gets rejected still updates the
    // levels.
    return detectSilence(data, size, format);
}

// The base version treats no chunk as silent. An override that returns false makes deliverChunk
// and readInChunk skip the chunk.
bool unaMsAcmStreamDevice::detectSilence(const void* /*data*/, uint32_t /*size*/, const WAVEFORMATEX* /*format*/)
{
    f_isSilence = false;
    return true;
}

// --- properties ------------------------------------------------------------------------------------

void unaMsAcmStreamDevice::setCalcVolume(bool value)
{
    f_calcVolume = value;
    // Remembered separately, so that setMinVolumeLevel can restore this choice when its level goes
    // back to 0.
    f_savedCV = value;
}

void unaMsAcmStreamDevice::setRealTime(bool value)
{
    f_realtime = value;
}

void unaMsAcmStreamDevice::setOverNumIn(uint32_t value)
{
    // A value above maxOverNum is ignored, not cut to the maximum.
    if (value == f_inOverCN.load(relaxed) || value > maxOverNum)
        return;
    f_inOverCN = value;
    f_inOverSize = value * f_chunkSize.load(relaxed);
    // Depth 0 turns the overload limit off and leaves the cache size as it was.
    if (value > 0)
        if (unaMemoryStream* ms = asMemoryStream(inStream(), f_inStreamIsunaMemoryStream.load(relaxed)))
            ms->setMaxCacheSize(value + 2);
}

void unaMsAcmStreamDevice::setOverNumOut(uint32_t value)
{
    if (value == f_outOverCN.load(relaxed))
        return;
    f_outOverCN = value;
    f_outOverSize = value * f_chunkSize.load(relaxed);
    if (value > 0)
        if (unaMemoryStream* ms = asMemoryStream(outStream(), f_outStreamIsunaMemoryStream.load(relaxed)))
            ms->setMaxCacheSize(value + 2);
}

void unaMsAcmStreamDevice::setMinVolumeLevel(uint32_t value)
{
    if (value == f_minVL.load(relaxed))
        return;
    f_minVL = value;
    if (value == 0) {
        f_calcVolume = f_savedCV.load(relaxed);
    } else {
        // A minimum level needs measured volumes, so measuring is switched on after the current
        // setting has been saved.
        f_savedCV = f_calcVolume.load(relaxed);
        f_calcVolume = true;
    }
}

void unaMsAcmStreamDevice::setChannelMixMask(int32_t value)
{
    if (value == -1)
        f_channelMixMask = value;
}

void unaMsAcmStreamDevice::setChannelConsumeMask(int32_t value)
{
    if (value == -1)
        f_channelConsumeMask = value;
}

// --- wiring ----------------------------------------------------------------------------------------

int32_t unaMsAcmStreamDevice::addConsumer(unaMsAcmStreamDevice* device, bool removeOutStream)
{
    if (!acquire(false, lockTimeoutWiring))
        return -1;
    // Stays -1 for a null device and for one that is already listed, so a device does not get each
    // chunk twice.
    int32_t index = -1;
    if (device != nullptr && f_consumers->indexOf(device) < 0) {
        device->addProvider(this);
        index = f_consumers->add(device);
    }
    // Carried out even when no consumer was added. assignStream takes the device lock again inside
    // this one.
    if (removeOutStream)
        assignStream(false, nullptr, false);
    releaseWO();
    return index;
}

bool unaMsAcmStreamDevice::removeConsumer(unaMsAcmStreamDevice* device)
{
    if (!acquire(false, lockTimeoutWiring))
        return false;
    if (device != nullptr)
        device->removeProvider(this);
    const bool removed = f_consumers->removeItem(device, 0);
    releaseWO();
    return removed;
}

// Takes no device lock. The provider calls this while holding its own, and waiting here for a
// second one could make two devices that wire each other block.
void unaMsAcmStreamDevice::addProvider(unaMsAcmStreamDevice* device)
{
    if (device != nullptr && f_notifyDevices->indexOf(device) < 0)
        f_notifyDevices->add(device);
}

void unaMsAcmStreamDevice::removeProvider(unaMsAcmStreamDevice* device)
{
    f_notifyDevices->removeItem(device, 0);
}

void unaMsAcmStreamDevice::detachFromAll()
{
    // Every provider drops this device from its consumers, which also shrinks our provider
    // list. A provider whose lock is busy loses it through its list directly, so that it never
    // keeps a reference to a device that is going away.
    for (int32_t i = f_notifyDevices->count() - 1; i >= 0; --i) {
        // Counting down keeps the remaining indexes valid while removeConsumer takes entries out
        // of this list.
        auto* provider = static_cast<unaMsAcmStreamDevice*>(f_notifyDevices->get(i));
        if (provider == nullptr)
            continue;
        if (!provider->removeConsumer(this)) {
            provider->f_consumers->removeItem(this, 0);
            removeProvider(provider);
        }
    }
    for (int32_t i = f_consumers->count() - 1; i >= 0; --i) {
        auto* consumer = static_cast<unaMsAcmStreamDevice*>(f_consumers->get(i));
        if (consumer != nullptr)
            consumer->removeProvider(this);
    }
    // The consumers have already forgotten this device, so only its own side of the links is left
    // to clear.
    f_consumers->clear(0, false);
}

unaMsAcmStreamDevice* unaMsAcmStreamDevice::getConsumer(int32_t index)
{
    return static_cast<unaMsAcmStreamDevice*>(f_consumers->get(index));
}

int32_t unaMsAcmStreamDevice::getConsumerCount()
{
    return f_consumers->count();
}

int32_t unaMsAcmStreamDevice::getProviderCount()
{
    return f_notifyDevices->count();
}

// Returns the stream that was passed in, or null when the lock is busy. After passing null to
// remove a stream, the result does not tell the two cases apart.
unaAbstractStream* unaMsAcmStreamDevice::assignStream(bool isInStream, unaAbstractStream* stream, bool careDestroy)
{
    if (!acquire(false, lockTimeoutWiring))
        return nullptr;
    releaseStream(isInStream);
    const bool isMemory = dynamic_cast<unaMemoryStream*>(stream) != nullptr;
    if (isInStream) {
        f_inStreamIsunaMemoryStream = isMemory;
        f_careInStreamDestroy = careDestroy;
        // The pointer is stored last, with release order, so that a thread that reads it with
        // acquire order also sees the matching flags.
        f_inStream.store(stream, std::memory_order_release);
    } else {
        f_outStreamIsunaMemoryStream = isMemory;
        f_careOutStreamDestroy = careDestroy;
        f_outStream.store(stream, std::memory_order_release);
    }
    releaseWO();
    return stream;
}

void unaMsAcmStreamDevice::releaseStream(bool isIn)
{
    std::atomic<unaAbstractStream*>& slot = isIn ? f_inStream : f_outStream;
    std::atomic<bool>& owned = isIn ? f_careInStreamDestroy : f_careOutStreamDestroy;
    // The exchange hands the pointer to one caller only, so a stream cannot be freed twice through
    // this slot.
    unaAbstractStream* stream = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (stream != nullptr && owned.load(relaxed))
        unaFree(stream);
    (isIn ? f_inStreamIsunaMemoryStream : f_outStreamIsunaMemoryStream) = false;
}

const WAVEFORMATEX* unaMsAcmStreamDevice::getProviderFormat()
{
    // An installed callback decides alone: if it leaves the format null, the providers are not
    // asked.
    if (f_onGetProviderFormat) {
        WAVEFORMATEX* format = nullptr;
        f_onGetProviderFormat(format);
        return format;
    }
    auto* provider = static_cast<unaMsAcmStreamDevice*>(f_notifyDevices->get(0));
    if (provider == nullptr)
        return nullptr;
    // Only the first provider counts, and its output format is preferred to its source format. The
    // record still belongs to the provider, which may replace it when another format is applied.
    return provider->f_dstFormatExt != nullptr ? provider->f_dstFormatExt : provider->f_srcFormatExt;
}

void unaMsAcmStreamDevice::freeAllHeaders()
{
    for (int32_t i = maxHeaders - 1; i >= 0; --i) {
        // Emptying the slot in the same step as reading it ensures that a header is freed only
        // once, even if two calls overlap.
        WAVEHDR* header = f_headers[i].exchange(nullptr, std::memory_order_acq_rel);
        if (header != nullptr)
            freeHeader(header);
    }
    f_nextHdr = 0;
}
