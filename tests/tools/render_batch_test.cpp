// The renderer's batches (renderChunks: the first step of every channel's synthesis chunk by
// chunk, the sine samples of the whole batch on two threads, then the mix) against the plain
// path (renderChunk: every channel's feedSine, then the mix), byte for byte, with the generator
// seeded alike. Every waveform, the modulations and the random walk are on somewhere, and the
// lengths are no multiple of a batch.

#include "core/Random.h"
#include "render_support.h"
#include "tools/render/RenderOptions.h"
#include "tools/render/RenderSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t seed = 4242;

using rendertest::channelSettings;

// A sine of every kind, each of the other waveforms, noise drawing between the walk's draws.
const std::vector<render::ChannelSettings> mixedChannels = {
    channelSettings(1, 82, 60, 0, false, false, false), channelSettings(1, 1600, 37, 45, true, false, false),
    channelSettings(1, 3, 60, 0, false, true, true),    channelSettings(2, 400, 30, 90, true, true, false),
    channelSettings(3, 900, 60, 0, false, false, true), channelSettings(4, 82, 25, 0, false, false, false),
    channelSettings(1, 777, 60, 300, true, true, true), channelSettings(1, 50, 1, 0, false, false, false),
    channelSettings(4, 1200, 60, 10, true, true, true),
};

struct Render {
    std::vector<uint8_t> bytes;
    uint64_t generator = 0;
    struct ChannelState {
        double period, step;
        int32_t volume, dial, countDown;
        bool operator==(const ChannelState&) const = default;
    };
    std::vector<ChannelState> channels;
};

// Renders chunks chunks through a fresh session, seeded, in calls of the given sizes taken in
// turn (an empty list: the plain path, one renderChunk per chunk).
Render renderWith(const std::vector<render::ChannelSettings>& channels, uint32_t chunks,
                  const std::vector<uint32_t>& calls)
{
    Render out;
    randomSeed(seed);
    RenderSession session(channels, [&](const void* data, uint32_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        out.bytes.insert(out.bytes.end(), bytes, bytes + size);
    });
    EXPECT_TRUE(session.isReady());
    for (uint32_t done = 0, call = 0; done < chunks; ++call) {
        if (calls.empty()) {
            session.renderChunk();
            ++done;
        } else {
            const uint32_t count = std::min(calls[call % calls.size()], chunks - done);
            session.renderChunks(count);
            done += std::min(count, session.batchChunks());
        }
    }
    out.generator = randomState();
    for (size_t i = 0; i < session.channelCount(); ++i) {
        RenderChannel& c = session.channel(i);
        out.channels.push_back({c.f_period, c.f_step, c.f_volume, c.dialPosition(), c.f_randomCountDown});
    }
    return out;
}

size_t threadsOfThisProcess()
{
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return size_t(std::distance(begin(tasks), end(tasks)));
}

} // namespace

TEST(RenderBatch, BatchesGiveTheBytesOfThePlainPath)
{
    // Many channels make the batches shorter and the pieces many.
    std::vector<render::ChannelSettings> many;
    for (int i = 0; i < 30; ++i)
        many.push_back(channelSettings(1 + i % 4, 3 + 53 * i, 1 + 2 * i, 12 * i, i % 3 == 0, i % 4 == 1, i % 5 == 2));
    const struct Case {
        const char* name;
        std::vector<render::ChannelSettings> channels;
        uint32_t chunks;
        std::vector<uint32_t> calls; // sizes of the renderChunks calls, in turn
    } cases[] = {
        {"one sine, full batches and a short last one",
         {channelSettings(1, 82, 60, 0, false, false, false)},
         2 * 100 + 7,
         {1000}},
        {"one sine, one chunk at a time", {channelSettings(1, 82, 60, 0, false, false, false)}, 9, {1}},
        {"every waveform and switch, full batches", mixedChannels, 2 * 22 + 13, {100}},
        {"every waveform and switch, uneven calls", mixedChannels, 61, {1, 7, 22, 3}},
        {"thirty channels", many, 3 * 6 + 5, {6}},
        {"no sine at all",
         {channelSettings(3, 900, 60, 0, true, true, true), channelSettings(4, 82, 60, 0, true, false, false)},
         37,
         {25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Render plain = renderWith(c.channels, c.chunks, {});
        const Render batched = renderWith(c.channels, c.chunks, c.calls);
        ASSERT_EQ(plain.bytes.size(), size_t(c.chunks) * render::chunkBytes);
        ASSERT_EQ(batched.bytes.size(), plain.bytes.size());
        for (size_t i = 0; i < plain.bytes.size(); ++i)
            ASSERT_EQ(batched.bytes[i], plain.bytes[i]) << "byte " << i << " (chunk " << i / render::chunkBytes << ")";
        EXPECT_EQ(batched.generator, plain.generator);
        EXPECT_TRUE(batched.channels == plain.channels);
    }
}

TEST(RenderBatch, BatchLengthShrinksWithTheChannelsAndACountIsCutToIt)
{
    const render::ChannelSettings sine = channelSettings(1, 82, 60, 0, false, false, false);
    const struct {
        size_t channels;
        uint32_t batch;
    } cases[] = {{1, 100}, {2, 100}, {3, 66}, {8, 25}, {9, 22}, {30, 6}, {200, 1}, {500, 1}};
    for (const auto& c : cases) {
        RenderSession session(std::vector<render::ChannelSettings>(c.channels, sine), [](const void*, uint32_t) {});
        EXPECT_EQ(session.batchChunks(), c.batch) << c.channels << " channels";
    }
    uint64_t delivered = 0;
    RenderSession session({sine}, [&](const void*, uint32_t size) { delivered += size; });
    session.renderChunks(0);
    EXPECT_EQ(delivered, 0u);
    session.renderChunks(1000);
    EXPECT_EQ(delivered, uint64_t(session.batchChunks()) * render::chunkBytes);
}

// Should the system refuse the worker thread, the caller renders the batches alone, with the same
// bytes. A child process arranges the refusal: as the unprivileged user 65534 with a limit of
// one process, which it already is.
TEST(RenderBatch, WithoutAWorkerThreadTheCallerRendersAlone)
{
#ifdef VELMORA_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime needs threads of its own";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can become the unprivileged user";
    const Render plain = renderWith(mixedChannels, 30, {});
    enum { same = 0, noUser = 10, noLimit, threadStarted, differs, threw };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child never returns into the test framework.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(noUser);
        const rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0)
            _exit(noLimit);
        try {
            const size_t threads = threadsOfThisProcess();
            {
                RenderSession probe(mixedChannels, [](const void*, uint32_t) {});
                if (threadsOfThisProcess() != threads)
                    _exit(threadStarted);
            }
            const Render alone = renderWith(mixedChannels, 30, {7});
            _exit(alone.bytes == plain.bytes && alone.generator == plain.generator ? same : differs);
        } catch (...) {
            _exit(threw);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), same)
        << "10: no user 65534, 11: no limit, 12: the thread started, 13: bytes differ, 14: threw";
}
