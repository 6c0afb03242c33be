#pragma once
// unaRiffStream: the WAV file writer, a non-real-time software wave device.
//
// The owner creates it for a file name and the format of the bytes it will be given, opens it,
// hands it audio through write() and closes it. Open truncates the file and writes a RIFF WAVE
// header whose two size fields are 0; every write appends its bytes unchanged; close patches the
// RIFF size and the data size and closes the file. Freeing an open writer closes it first, so
// the file is completed then too. Opening again starts the file over.
//
// Layout: "RIFF", size, "WAVE", "fmt ", n, the n-byte format record, "data", data size, data.
// Mono or stereo PCM and float get the plain record (n = 16 for PCM, 18 for float); three or more
// channels, or a sub-format with no plain form, get the 40-byte extensible record. For 16-bit
// mono PCM the header is 44 bytes and the data starts at offset 44.
//
// Size limit: a file is never allowed to outgrow what its 32-bit fields and the file stream can
// describe. Each write goes into the file whole or not at all: the device thread drops it when
// the data would pass dataLimitBytes() or when header + data + the pad byte of odd data would
// pass 2^31 - 1 bytes (the file stream's positions are 32-bit signed, which is below the RIFF
// field's own limit). After the first dropped write nothing more is appended until the next
// open, so the file holds a gap-free beginning of the recording and stays valid. For 16-bit
// mono PCM at 44100 Hz that is 2147483602 data bytes, about 6 hours 45 minutes. write() itself
// has queued those bytes and returned their count: the limit is not reported back.
//
// Odd data gets a zero pad byte at close (counted in the RIFF size, not in the data size).
// Only PCM files are written: a format tag other than PCM gives status 3 (no codec here).
//
// Threads: the owner thread creates, opens, closes, re-targets and frees the writer; write() may
// come from any one producer thread (the mixer's timer thread) while the writer is open. write()
// touches no file: it queues the bytes in the input stream and returns. The writer's own device
// thread appends them to the file, one write per step, in the order they were written. Close
// (and so re-targeting and freeing) first stops taking writes, then appends everything still
// queued, and only then patches the sizes, so every byte write() accepted is in the file and
// counted. A disk failure on the device thread drops that write's bytes; it cannot be reported
// back to the producer, whose write() has long returned.
//
// Queue bound: the input stream holds less than queueLimitSeconds of audio (60 s, 5292000 bytes
// for 16-bit mono at 44100 Hz). A write that would pass it is refused whole (write returns 0,
// counted in inOverloadTotal); only a disk stalled for that long gets there.

#include "audio/unaWaveSoftwareDevice.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class unaFileStream;
/// Enumerator of audio codecs. No codecs are built: the writer only stores the reference.
class unaMsAcm;

class unaRiffStream : public unaWaveSoftwareDevice {
public:
    // Values of status().
    static constexpr int32_t statusReady = 1;         // format set, file stream made
    static constexpr int32_t statusNoCodec = 3;       // the requested tag is not PCM
    static constexpr int32_t statusCodecRefused = 4;  // a codec refused the source format
    static constexpr int32_t statusBadName = 5;       // empty name, or only blanks and control bytes
    static constexpr int32_t statusBusy = 0x0FFFFFFF; // while assignRIFileWriteSrc runs

    /// Largest file the writer produces: the file stream's positions are 32-bit signed.
    static constexpr uint32_t fileSizeLimitBytes = 0x7FFFFFFF;
    /// Audio the input stream may hold waiting for the device thread.
    static constexpr uint32_t queueLimitSeconds = 60;

    /// Makes a writer of srcFormat's bytes into fileName (UTF-8, kept as given) with the file
    /// format tag dstFormatTag (1 = PCM, stored unchanged). acm is only stored. After
    /// construction (unaCreate) the file exists (created empty when missing, otherwise left as
    /// it is) and status() tells whether the writer can open.
    unaRiffStream(const std::string& fileName, const WAVEFORMATEX& srcFormat, uint32_t dstFormatTag = WAVE_FORMAT_PCM,
                  unaMsAcm* acm = nullptr);
    ~unaRiffStream() override;
    /// Targets the stored file and format (assignRIFileWriteSrc).
    void AfterConstruction() override;
    /// Closes the writer (completing the file) before the device is torn down.
    void BeforeDestruction() override;

    /// (Re)targets the writer: closes it (completing the current file), sets the format and
    /// makes the file stream for fileName. Returns the new status. Owner thread only.
    int32_t assignRIFileWriteSrc(const std::string& fileName, const WAVEFORMATEX& srcFormat, uint32_t dstFormatTag);

    /// The writer's status (the values above). It hides the thread's status(); that one is
    /// unaThread::status().
    int32_t status() const { return f_status.load(std::memory_order_relaxed); }
    /// The file name as given.
    std::string fileName() const;
    /// Data bytes in the file since the last open (queued bytes not yet appended are not counted).
    uint32_t streamSize() const { return f_streamSize.load(std::memory_order_relaxed); }
    /// Extra limit on the data bytes of one recording, set by the owner; 0xFFFFFFFF (the
    /// default) leaves only the file's own limit, maxDataBytes(). Takes effect at the next write.
    uint32_t dataLimitBytes() const { return f_dataLimit.load(std::memory_order_relaxed); }
    void setDataLimitBytes(uint32_t value) { f_dataLimit.store(value, std::memory_order_relaxed); }
    /// Most data bytes a file with a header of headerBytes can hold: the largest D with
    /// headerBytes + D + (D odd ? 1 : 0) <= fileSizeLimitBytes.
    static uint32_t maxDataBytes(uint32_t headerBytes);
    /// Bytes the input stream holds at most (less than queueLimitSeconds of the source format);
    /// 0 before a format is set.
    uint32_t queueLimitBytes() const;
    /// Thread that made the last append to the file, 0 before the first (for tests and
    /// diagnostics: in use it is the device thread, or the thread running flush or close).
    uint32_t lastAppendThreadId() const { return f_lastAppendThread.load(std::memory_order_relaxed); }

protected:
    /// Data bytes appended since the last open (bytes, not samples).
    int64_t internalGetPosition() override;
    /// Truncates the file and writes the header with zero sizes; 11 when the writer has no
    /// usable target or the file cannot be opened or written.
    MMRESULT afterOpen() override;
    /// Runs inside close after writes stopped and the device thread ended: appends what is
    /// still queued, then the base step.
    MMRESULT doClose(int32_t timeout) override;
    /// Pads odd data, patches both size fields and closes the file.
    void afterClose(MMRESULT closeResult) override;
    /// Not open: false. waitForComplete: appends, on the calling thread, everything queued when
    /// the call began and returns when it is in the file (or dropped by a failure). Otherwise
    /// only wakes the device thread: queued bytes were accepted and are never thrown away.
    bool internalFlush(bool waitForComplete) override;
    /// Queues the bytes for the device thread; returns size, or 0 when the writer is not open,
    /// is closing, the queue is full or its lock is not had in 4 chunk periods. Does no file
    /// I/O, so it is safe on the mixer's timer thread. A later disk failure is not reported.
    uint32_t internalWrite(const void* buf, uint32_t size) override;
    /// Device thread: appends the oldest queued write, and asks for the next step at once while
    /// more is queued.
    bool deviceStep(WAVEHDR* header, bool signaled) override;

private:
    /// Takes queued writes out of the input stream, oldest first, and appends them, until
    /// maxWrites writes or at least maxBytes bytes were taken or the queue is empty. Taking and
    /// appending happen under f_appendLock, so writes reach the file in queue order whichever
    /// thread drains.
    void appendQueued(uint32_t maxWrites, uint64_t maxBytes);
    /// Takes the oldest queued write into f_srcChunk; its size, 0 when nothing was taken.
    /// keep is false when checkDataChunk drops it. Caller holds f_appendLock.
    uint32_t takeQueuedWrite(bool& keep);
    /// Appends one write whole, or nothing (size limit, failure). Caller holds f_appendLock.
    void appendLocked(const void* buf, uint32_t size);
    /// Open and not closing: write() takes bytes.
    bool acceptsWrites() const;
    /// Header bytes "RIFF" ... data size for the destination format; empty when it has none.
    std::vector<uint8_t> buildHeader() const;
    void freeStream();

    std::atomic<int32_t> f_status{statusReady};
    std::atomic<uint32_t> f_streamSize{0};
    mutable std::mutex f_fileNameMutex;
    std::string f_fileName;
    /// Offset of the data size field, recorded when the header is written.
    std::atomic<uint32_t> f_dataSizeOfs{0};
    WAVEFORMATEX* f_riffSrcFormat = nullptr; // duplicateFormat copy, owned
    uint32_t f_riffDstFormatTag = WAVE_FORMAT_PCM;
    std::vector<uint8_t> f_srcChunk; // buffer of the write being appended; under f_appendLock
    std::vector<uint8_t> f_dstChunk;
    unaMsAcm* f_acm = nullptr;             // not owned; no codecs here
    unaFileStream* f_riffStream = nullptr; // owned; replaced only under f_appendLock while closed

    /// Serialises taking from the queue and appending with the close-time patch and with
    /// replacing f_riffStream. Never taken by write().
    std::mutex f_appendLock;
    std::atomic<uint32_t> f_dataLimit{0xFFFFFFFF};
    std::atomic<uint32_t> f_lastAppendThread{0};
    // Guarded by f_appendLock:
    bool f_headerWritten = false; // set by open, cleared when close has patched the sizes
    uint32_t f_appendLimit = 0;   // data bytes this recording may hold (the file's own limit)
    bool f_appendStopped = false; // a write did not fit: nothing more until the next open
};
