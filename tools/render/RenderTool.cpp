/*
 * Turns the command line into a finished WAV file and an exit code. The session's sink gathers
 * mixed chunks in a buffer, which is passed to the target in large writes, while the loop between
 * them watches for cancellation and redraws the progress bar. The target is opened before anything
 * is rendered, so an unusable path ends the run early. Each way out after that either finishes the
 * target or abandons it.
 */
#include "tools/render/RenderTool.h"

#include "core/Random.h"
#include "platform/Clock.h"
#include "tools/render/RenderOptions.h"
#include "tools/render/RenderSession.h"
#include "tools/render/RenderTarget.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <unistd.h>

namespace render {

namespace {

constexpr const char* prefix = "velmora-render: ";
/// Mixed chunks handed to the writer at a time (10 s of audio, 882000 bytes): one file write
/// each instead of five hundred. Every hand-over wakes the writer's thread, which costs more
/// than the copy, so the batches are large; still well below the writer's queue of a minute.
constexpr uint32_t chunksPerWrite = 500;
// The row of hashes in update must be at least this long, or a full bar would come out short.
constexpr int progressBarWidth = 40;
constexpr uint64_t progressRedrawMicros = 100000;

void say(std::FILE* err, const std::string& line)
{
    std::fprintf(err, "%s%s\n", prefix, line.c_str());
    std::fflush(err);
}

class ProgressBar {
public:
    ProgressBar(std::FILE* err, uint64_t totalChunks, bool enabled)
        : m_err(err), m_total(totalChunks), m_enabled(enabled)
    {
    }

    // The first call and the one that reaches the total are drawn regardless of the time limit, so
    // the bar ends at 100%. The total must not be zero because of the divisions; the render loop
    // never runs in that case. 125 of 500 chunks give 10 filled places and 25%.
    void update(uint64_t done)
    {
        if (!m_enabled)
            return;
        const uint64_t now = platform::monotonicMicros();
        if (m_drawn && done < m_total && now - m_lastDraw < progressRedrawMicros)
            return;
        m_lastDraw = now;
        m_drawn = true;
        const int filled = int(done * progressBarWidth / m_total);
        const int percent = int(done * 100 / m_total);
        std::fprintf(m_err, "\r[%.*s%*s] %3d%%", filled, "########################################",
                     progressBarWidth - filled, "", percent);
        std::fflush(m_err);
    }

    /// Clears the bar's line.
    void end()
    {
        if (m_enabled && m_drawn) {
            // The bar takes 47 columns at most: 40 places, two brackets, a space and four for the
            // percentage. Overwriting 48 clears it.
            std::fprintf(m_err, "\r%*s\r", progressBarWidth + 8, "");
            std::fflush(m_err);
        }
        m_drawn = false;
    }

private:
    std::FILE* m_err;
    uint64_t m_total;
    bool m_enabled;
    bool m_drawn = false;
    uint64_t m_lastDraw = 0;
};

} // namespace

// Mixes wall time, monotonic time and process id by XOR. The shifts move the latter two into
// higher bits, so that runs started at nearly the same moment still differ.
uint64_t clockSeed()
{
    const auto wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    return wall ^ (platform::monotonicMicros() << 20) ^ (uint64_t(getpid()) << 40);
}

int runRenderTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const std::atomic<bool>* cancel)
{
    RenderOptions options;
    std::string error;
    if (!parseRenderOptions(args, options, error)) {
        say(err, error);
        return badUsageExitCode;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), out);
        std::fflush(out);
        return okExitCode;
    }

    RenderTarget target;
    if (!target.open(options.outPath, error)) {
        say(err, error);
        return badUsageExitCode;
    }

    const uint64_t seed = options.hasSeed ? options.seed : clockSeed();
    // Seeding has to precede the rendering, or the printed seed would not repeat the result.
    randomSeed(seed);
    say(err, "seed " + std::to_string(seed) +
                 (options.hasSeed ? "" : " (from the clock; --seed " + std::to_string(seed) + " renders this again)"));
    for (size_t i = 0; i < options.channels.size(); ++i)
        say(err, "channel " + std::to_string(i + 1) + ": " + describeChannel(options.channels[i]));

    // The mixed chunks are gathered into one write per ten seconds of audio.
    std::vector<uint8_t> pending;
    bool writeFailed = false;
    // After a failed write the buffer is still emptied but nothing more is written, so error keeps
    // the first reason.
    auto flushPending = [&] {
        if (!pending.empty() && !writeFailed)
            writeFailed = !target.write(pending.data(), uint32_t(pending.size()), error);
        pending.clear();
    };
    // The sink runs inside renderChunks on this thread, so the buffer needs no lock. It is
    // declared before the session and therefore outlives it.
    RenderSession session(options.channels, [&](const void* data, uint32_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        pending.insert(pending.end(), bytes, bytes + size);
    });
    if (!session.isReady()) {
        target.abandon();
        say(err, "the mixer could not be set up");
        return writeFailedExitCode;
    }
    // A batch may take the gathered chunks past the count of a write, but never past this.
    pending.reserve(size_t(chunksPerWrite + session.batchChunks()) * chunkBytes);

    const bool showProgress =
        isatty(fileno(err)) != 0 && double(options.chunks) / chunksPerSecond > progressBarMinSeconds;
    ProgressBar progress(err, options.chunks, showProgress);
    for (uint64_t chunk = 0; chunk < options.chunks;) {
        // Relaxed order is enough, as the flag carries no other data with it.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            progress.end();
            target.abandon();
            say(err, "interrupted; no file written");
            return interruptedExitCode;
        }
        // The last batch is cut to what remains: 250 chunks in batches of 100 go as 100, 100 and
        // 50.
        const auto count = uint32_t(std::min<uint64_t>(session.batchChunks(), options.chunks - chunk));
        session.renderChunks(count);
        chunk += count;
        // Checked between batches only, so a write can exceed 500 chunks: three channels give
        // batches of 66, and the eighth brings 528.
        if (pending.size() >= size_t(chunksPerWrite) * chunkBytes)
            flushPending();
        if (writeFailed)
            break;
        progress.update(chunk);
    }
    // Writes the remainder, which is usually shorter than a full write.
    flushPending();
    progress.end();
    // finish is skipped after a failed write, which leaves that write's message in error.
    if (writeFailed || !target.finish(error)) {
        target.abandon();
        say(err, error);
        return writeFailedExitCode;
    }
    char length[64];
    // A chunk is two hundredths of a second, so 251 chunks print as 221382 samples and 5.02 s.
    std::snprintf(length, sizeof length, "%" PRIu64 " samples, %" PRIu64 ".%02u s", options.chunks * (chunkBytes / 2),
                  options.chunks / chunksPerSecond, unsigned(options.chunks % chunksPerSecond * 2));
    say(err, "wrote " + options.outPath + " (" + length + ")");
    return okExitCode;
}

} // namespace render
