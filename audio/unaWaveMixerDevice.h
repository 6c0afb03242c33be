#pragma once
// unaWaveMixerDevice: the real-time stream mixer.
//
// Every step takes one chunk from every input stream, adds them sample by sample with
// saturation in list order, and delivers the sum as one chunk (deliverChunk: the data callback,
// then every consumer, then the output stream). In real-time mode the step runs on the pacing
// timer's thread at every tick (one chunk period); otherwise on the device loop's thread.
//
// A stream that cannot give a whole chunk contributes what it has, padded with silence (128
// for 8-bit formats, else 0), and its shortfall is recorded in the per-stream statistics
// (getOOB); getSVolume gives the level of each stream's last chunk. Statistics cover the first
// 256 streams; later ones are mixed all the same.
//
// mix allocates nothing once the work buffers have the chunk size, holds no lock of the mixer,
// and keeps the stream list locked shared while it reads the streams, so that a removeStream
// waits for it instead of freeing a stream under it.

#include "audio/unaWaveMultiStreamDevice.h"

#include <atomic>
#include <cstdint>
#include <vector>

class unaWaveMixerDevice : public unaWaveMultiStreamDevice {
public:
    /// Number of streams with statistics.
    static constexpr uint32_t maxStatStreams = 256;

    explicit unaWaveMixerDevice(bool realTime = true, bool autoAddSilence = false, uint32_t overNum = 0);
    ~unaWaveMixerDevice() override;

    /// Mixes one chunk from all streams and delivers it; returns the bytes read from the
    /// streams. Nothing is delivered when there is no source format or no stream. Must not run
    /// on two threads at once: in real-time mode only the timer's ticks call it.
    uint32_t mix();

    /// Bytes missing from the stream's last short read, decaying while full chunks arrive;
    /// 0 for an index without statistics.
    int64_t getOOB(int32_t index) const;
    /// Level (0..100) of the stream's last chunk; 0 for an index without statistics.
    int32_t getSVolume(int32_t index) const;

protected:
    /// The base step, then the statistics are cleared.
    MMRESULT doOpen(uint32_t flags) override;
    /// Real-time: nothing (the ticks mix). Otherwise the software device's step, and a mix
    /// when it says so.
    bool deviceStep(WAVEHDR* header, bool signaled) override;
    /// Counts the tick, then mixes and delivers one chunk on the timer's thread.
    void onRealTimer(unaAbstractTimer* sender) override;

    std::vector<uint8_t> f_bufSrc; // chunk of every stream after the first
    std::vector<uint8_t> f_bufDst; // the sum; starts with the first stream's chunk
    uint32_t f_bufSrcSize = 0;
    uint32_t f_bufDstSize = 0;
    std::atomic<int64_t> f_oob[maxStatStreams]{};        // per stream: bytes its last short read lacked, then decaying
    std::atomic<int64_t> f_oobHadSome[maxStatStreams]{}; // cleared at every open, not otherwise used
    std::atomic<int32_t> f_svol[maxStatStreams]{};       // per stream: level 0..100 of its last chunk
};
