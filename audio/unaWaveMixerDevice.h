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
// Keeping in step with the output (followOutput): the ticks run on the system's clock, the
// output plays on its own (a sound card's crystal, a server's timer), and the channels are fed
// as the output plays. The two clocks part by tens of parts per million, and a tick the machine
// delays past the next one is lost; either way the output's queue slowly runs dry while the
// streams fill up, or the other way round. So before each tick the mixer looks at both: when the
// output holds at most paceLowChunks and every stream with data holds two chunks, it mixes twice;
// when the output holds paceHighChunks or more and a stream is empty, or so many that it would
// drop the chunk, it skips the tick. Both move a chunk between the streams and the output without
// a gap or a repeat. While the output stands still (its sound server stalls) the ticks are
// skipped too, so that it plays on where it stopped; but never more than paceMaxSkipsInRow in a
// row: the channels are fed as the output plays, so an output given up by its sound system would
// otherwise be waited for for ever, with nothing written to it that it could refuse and count as
// dropped.
//
// An output found dry before a tick (it held chunks at the tick before and none now) stalled for
// longer than its cushion lasts: the machine held up the ticks, or the output's consumer, which
// then asks for all it missed at once. Either way the listener heard a hole, and the next stall
// on that machine is likely as long. So from then on the cushion is paceDryCushion chunks more,
// both thresholds with it, as a sound server raises its latency after an underrun; it starts
// afresh when the mixer follows an output anew. A machine that never stalls keeps the low latency.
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

    /// Chunks the followed output may hold before a tick for the tick to mix twice.
    static constexpr int32_t paceLowChunks = 1;
    /// Chunks the followed output holds from which on a tick that would find a stream empty is skipped.
    static constexpr int32_t paceHighChunks = 3;
    /// Chunks the cushion grows by once the output has been found dry: 80 ms more, which rides
    /// out a stall of about 120 ms. The output device takes overNum + 2 chunks (7) before it
    /// drops: paceHighChunks plus this.
    static constexpr int32_t paceDryCushion = 4;
    /// Most ticks skipped one after the other (5 s: longer than an output stalls before its
    /// back-end starts it again); the next one mixes whatever the output holds.
    static constexpr int32_t paceMaxSkipsInRow = 250;

    /// The output the ticks keep in step with (its inProgress: chunks queued and not yet played);
    /// null: one mix per tick. Set it while closed; the output must outlive the ticks.
    /// The cushion starts afresh.
    void followOutput(unaMsAcmStreamDevice* output);
    /// Ticks that mixed twice, and ticks skipped, to keep in step with the followed output.
    int64_t paceExtraMixes() const { return f_paceExtraMixes.load(std::memory_order_relaxed); }
    int64_t paceSkippedTicks() const { return f_paceSkippedTicks.load(std::memory_order_relaxed); }
    /// Ticks that found the followed output dry, and the chunks its cushion has grown by since
    /// followOutput (0 or paceDryCushion).
    int64_t paceDryTicks() const { return f_paceDryTicks.load(std::memory_order_relaxed); }
    int32_t paceCushion() const { return f_paceCushion.load(std::memory_order_relaxed); }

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
    /// Counts the tick, then mixes and delivers one chunk on the timer's thread (two, or none,
    /// to keep in step with the followed output).
    void onRealTimer(unaAbstractTimer* sender) override;
    /// How many chunks this tick mixes: 1, or 2 or 0 as followOutput says.
    int32_t mixesThisTick();

    std::vector<uint8_t> f_bufSrc; // chunk of every stream after the first
    std::vector<uint8_t> f_bufDst; // the sum; starts with the first stream's chunk
    uint32_t f_bufSrcSize = 0;
    uint32_t f_bufDstSize = 0;
    std::atomic<int64_t> f_oob[maxStatStreams]{};        // per stream: bytes its last short read lacked, then decaying
    std::atomic<int64_t> f_oobHadSome[maxStatStreams]{}; // cleared at every open, not otherwise used
    std::atomic<int32_t> f_svol[maxStatStreams]{};       // per stream: level 0..100 of its last chunk
    std::atomic<unaMsAcmStreamDevice*> f_paceOutput{nullptr};
    std::atomic<int64_t> f_paceExtraMixes{0};
    std::atomic<int64_t> f_paceSkippedTicks{0};
    std::atomic<int32_t> f_paceSkipsInRow{0}; // ticks skipped since the last tick that mixed
    std::atomic<int64_t> f_paceDryTicks{0};
    std::atomic<int32_t> f_paceCushion{0};       // chunks above paceLowChunks and paceHighChunks
    std::atomic<int32_t> f_paceQueuedBefore{0}; // the output's queue at the tick before
};
