#pragma once
// unaWaveMultiStreamDevice: a software device with a list of input streams, one per producer.
//
// It is an input-side device (an output stream, no input stream of its own). The list owns the
// streams, keeps them in the order they were added and frees a stream when it is removed.
// Streams may be added and removed at any time, open or closed, from any thread; the list's
// own lock keeps a removal waiting while a reader (the mixer) goes over the streams.

#include "audio/unaWaveSoftwareDevice.h"
#include "core/unaAbstractStream.h"
#include "core/unaList.h"

#include <atomic>
#include <cstdint>

class unaWaveMultiStreamDevice : public unaWaveSoftwareDevice {
public:
    /// autoAddSilence: fill the rest of a short read with silence. overNum: the overload depth
    /// in chunks, which also limits every stream addStream makes (see there).
    explicit unaWaveMultiStreamDevice(bool realTime = true, bool autoAddSilence = false, uint32_t overNum = 0);
    ~unaWaveMultiStreamDevice() override;

    /// Adds a stream; null makes a new memory stream whose size limit is overNum chunks, so it
    /// holds at most overNum - 1 whole chunks. The list owns the stream from now on. Returns
    /// the stream, or null when the device lock was not had within 1000 ms (a given stream
    /// then stays the caller's).
    unaAbstractStream* addStream(unaAbstractStream* stream = nullptr);
    /// Removes and frees a stream; false when it is not in the list or the device lock was not
    /// had within 1000 ms. Waits for a mix that is reading the streams.
    bool removeStream(unaAbstractStream* stream);
    /// Stream at index, null outside the list. Valid only while it is in the list.
    unaAbstractStream* getStream(int32_t index);
    int32_t getStreamCount() const { return f_streams->count(); }

    bool addSilence() const { return f_autoAddSilence.load(std::memory_order_relaxed); }
    void setAddSilence(bool value) { f_autoAddSilence.store(value, std::memory_order_relaxed); }

protected:
    /// Called for every stream by visitStreams. Base: nothing.
    virtual void visitStream(unaAbstractStream* stream);
    /// Calls visitStream for every stream in list order, with the list locked shared.
    virtual void visitStreams();

    /// The input streams, owned (autoFree), unsorted.
    unaObjectList* f_streams = nullptr;
    std::atomic<bool> f_autoAddSilence{false};
};
