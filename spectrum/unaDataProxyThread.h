#pragma once
// unaDataProxyThread: hands the blocks written to a pipe to its doWrite on a thread of its own.
//
// How it works: a ring of 64 entries, each with an owned buffer that only grows. queue() (the
// writers) fills the entry after f_head and then moves f_head on; the thread moves f_tail on and
// passes that entry to the owner's doWrite. The entry at f_tail is the one being handed out, so
// a writer never touches it: one entry always stays empty and at most 63 blocks wait. Writers
// are serialised among themselves; the thread's side takes no lock, so a slow doWrite never
// blocks a writer (a full ring drops the block instead).
//
// Threads: queue() on any thread; the body on the proxy thread. The thread starts on the first
// queued block and is stopped by the pipe's close and destruction. The body waits for data
// 100 ms at a time, so a stop takes up to 100 ms.

#include "core/unaEvent.h"
#include "core/unaThread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class unaInOutPipe;

class unaDataProxyThread : public unaThread {
public:
    static constexpr uint32_t ringSize = 64;

    /// Not running, time-critical priority.
    explicit unaDataProxyThread(unaInOutPipe* owner);
    ~unaDataProxyThread() override;
    /// Refuses further blocks, then stops the thread (the inherited step).
    void BeforeDestruction() override;

    /// Copies the block into the ring (starting the thread when it does not run, 10000 ms) and
    /// signals the thread. len when queued; 0 when len is 0, the thread is being destroyed or
    /// cannot start, the ring is full, or the entry's buffer cannot grow.
    uint32_t queue(const void* data, uint32_t len, unaInOutPipe* provider);
    /// From now on queue() refuses everything; a queue() running now has finished (and any
    /// start it made has happened) when this returns.
    void setDestroying();
    /// Blocks waiting in the ring.
    uint32_t waitingCount() const;

protected:
    int32_t execute(uint32_t globalIndex) override;
    /// Empties the ring (head = tail = 0) before the thread is made.
    bool doStart() override;

private:
    struct Entry {
        uint32_t size = 0;
        unaInOutPipe* provider = nullptr;
        uint8_t* buffer = nullptr; // std::malloc
        uint32_t capacity = 0;
    };

    void drain(bool dumpInput);

    Entry f_dataArray[ringSize];
    std::atomic<uint32_t> f_head{0}; // last filled entry
    std::atomic<uint32_t> f_tail{0}; // last consumed entry
    unaInOutPipe* f_owner;
    std::atomic<bool> f_destroying{false};
    unaPtr<unaEvent> f_dataEvent;
    std::mutex f_queueLock; // writers and setDestroying only
};
