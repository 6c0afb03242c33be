/*
 * Computes sine samples on the calling thread and a helper thread at once. run publishes a batch
 * under the mutex, wakes the helper and then works through takePieces itself, just as the helper
 * does. Pieces are claimed through one atomic counter, and a second one tells run when the last is
 * done.
 */
#include "tools/render/SineWorker.h"

#include "audio/ToneSynth.h"

#include <algorithm>
#include <system_error>

SineWorker::SineWorker()
{
    try {
        m_thread = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had (the process's limit is reached): the caller then takes every
        // piece itself, slower but with the same samples.
    }
}

SineWorker::~SineWorker()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // falling asleep.
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SineWorker::run(const Stretch* stretches, size_t count, uint32_t length)
{
    if (count == 0 || length == 0)
        return;
    Batch batch;
    batch.stretches = stretches;
    batch.length = length;
    // Rounds up without overflow: 88200 samples make 87 pieces, the last with 136 samples. Zero
    // length has been ruled out above.
    batch.piecesPerStretch = (length - 1) / pieceSamples + 1;
    batch.pieces = uint32_t(count) * batch.piecesPerStretch;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = ++m_generation;
        m_batch = batch;
        // The last batch's pieces are all done (run waited for them), so nobody counts here.
        m_done.store(0, std::memory_order_relaxed);
        m_claim.store(uint64_t(generation) << 32, std::memory_order_relaxed);
    }
    if (m_thread.joinable())
        m_wake.notify_one();
    takePieces(generation, batch);
    // Only pieces the worker holds can be missing now: a few microseconds each.
    for (uint32_t done = m_done.load(std::memory_order_acquire); done < batch.pieces;
         done = m_done.load(std::memory_order_acquire))
        m_done.wait(done, std::memory_order_acquire);
}

void SineWorker::takePieces(uint32_t generation, const Batch& batch)
{
    uint64_t claim = m_claim.load(std::memory_order_relaxed);
    for (;;) {
        if (uint32_t(claim >> 32) != generation || uint32_t(claim) >= batch.pieces)
            return;
        // A failed exchange reloads claim, so the batch number and the limit are tested again
        // before the next try.
        if (!m_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed))
            continue;
        const uint32_t piece = uint32_t(claim);
        // With 87 pieces per stretch, piece 90 is the fourth of the second stretch and begins at
        // sample 3072.
        const Stretch& stretch = batch.stretches[piece / batch.piecesPerStretch];
        const uint32_t begin = piece % batch.piecesPerStretch * pieceSamples;
        ToneSynth::sineSamples(stretch.angles, stretch.amplitudes, stretch.samples, begin,
                               std::min(begin + pieceSamples, batch.length));
        // Release here pairs with the acquire loads in run, so the caller sees the finished
        // samples once the count is full.
        if (m_done.fetch_add(1, std::memory_order_release) + 1 == batch.pieces)
            m_done.notify_one();
        claim = m_claim.load(std::memory_order_relaxed);
    }
}

void SineWorker::work()
{
    uint32_t seen = 0;
    for (;;) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
            if (m_stop)
                return;
            seen = m_generation;
            // Copied under the lock, because the next run overwrites m_batch, possibly while this
            // thread is still in takePieces.
            batch = m_batch;
        }
        takePieces(seen, batch);
    }
}
