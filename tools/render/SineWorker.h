#pragma once
// SineWorker: the second step of the sine (ToneSynth::sineSamples) shared between the calling
// thread and one worker thread of its own, which lives as long as the object.
//
// run cuts the stretches of one batch into pieces of pieceSamples samples; both threads take
// pieces from one counter until none is left, so a thread the machine holds up simply takes
// fewer, and run returns when every piece is done. Between batches the worker sleeps. After the
// constructor nothing is allocated. The counter carries the batch's number beside the next
// piece, so a worker that wakes late for a batch the caller has already finished takes no piece
// of the next one.
//
// Should the system refuse the thread, run does all the work on the caller's thread.
//
// run is called from one thread at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class SineWorker {
public:
    /// One channel's recorded angles and amplitudes and the samples they become.
    struct Stretch {
        const double* angles;
        const int32_t* amplitudes;
        int16_t* samples;
    };
    /// Samples per piece: a few microseconds of work, short enough that the caller's wait for
    /// the worker's last piece stays short.
    static constexpr uint32_t pieceSamples = 1024;

    SineWorker();
    ~SineWorker();
    SineWorker(const SineWorker&) = delete;
    SineWorker& operator=(const SineWorker&) = delete;

    /// Computes the sine samples 0..length-1 of every one of the count stretches and returns
    /// when all are done.
    void run(const Stretch* stretches, size_t count, uint32_t length);

private:
    struct Batch {
        const Stretch* stretches = nullptr;
        uint32_t length = 0;
        uint32_t piecesPerStretch = 0;
        uint32_t pieces = 0;
    };

    void work();
    // Takes and computes pieces of batch number generation until none is left.
    void takePieces(uint32_t generation, const Batch& batch);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Under m_mutex: the batch for the worker, its number, and the request to end.
    Batch m_batch;
    uint32_t m_generation = 0;
    bool m_stop = false;
    // Batch number (high 32 bits) and the next piece to take (low 32 bits).
    std::atomic<uint64_t> m_claim{0};
    // Pieces of the current batch that are done.
    std::atomic<uint32_t> m_done{0};
    std::thread m_thread; // started in the constructor, once everything above is set up
};
