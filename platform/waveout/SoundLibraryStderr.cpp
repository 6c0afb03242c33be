#include "platform/waveout/SoundLibraryStderr.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// How the libraries' lines begin: ALSA's error printer, PortAudio's failed-call and host-API
// traces, libjack's client messages, PipeWire's and PulseAudio's log lines.
const char* const Prefixes[] = {
    "ALSA lib ",      "Expression '", "PaAlsa",      "PaUnix",      "PaJack",     "Jack", "jack",
    "Cannot connect", "Cannot open",  "Cannot read", "Cannot lock", "Cannot use", "[E][", "[W][",
    "[I][",           "E: [",         "W: [",        "bt_audio",    "snd_pcm_",
};

struct Filter {
    std::mutex mutex; // one reader of the pipe at a time: the thread, or the drain at exit
    int readFd = -1;
    int originalFd = -1;
    std::string line; // the line being read (under mutex)
    bool dropLine = false;
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> lastFlood{false}; // the last read was a flood of the libraries' lines
    bool draining = false;
};

std::atomic<Filter*> g_filter{nullptr};

// Lines of the libraries in one read that make a flood, and the pause between reads then.
constexpr uint64_t FloodLines = 30;
constexpr size_t PipeBytes = 65536; // what a pipe holds
constexpr std::chrono::milliseconds FloodPause{250};

void writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        n -= size_t(w);
    }
}

/// Passes a complete line (with its newline, if any) on or drops it. Under the mutex.
void finishLine(Filter& f)
{
    if (f.line.empty())
        return;
    const bool newline = f.line.back() == '\n';
    if (isSoundLibraryMessage(f.line.data(), f.line.size() - (newline ? 1 : 0)))
        f.dropped.fetch_add(1, std::memory_order_relaxed);
    else
        writeAll(f.originalFd, f.line.data(), f.line.size());
    f.line.clear();
}

/// Reads what the pipe holds now (non-blocking), at most maxBytes, and passes it on. Under the
/// mutex.
void pump(Filter& f, size_t maxBytes)
{
    char buf[4096];
    for (size_t total = 0; total < maxBytes;) {
        const ssize_t n = ::read(f.readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        total += size_t(n);
        for (ssize_t i = 0; i < n; ++i) {
            f.line.push_back(buf[i]);
            // Very long lines are passed on in pieces rather than held without limit.
            if (buf[i] == '\n' || f.line.size() >= 4096)
                finishLine(f);
        }
    }
}

void run(Filter* f)
{
    pollfd p{f->readFd, POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return;
        uint64_t dropped = 0;
        {
            std::lock_guard lock(f->mutex);
            if (f->draining)
                return;
            const uint64_t before = f->dropped.load(std::memory_order_relaxed);
            pump(*f, PipeBytes);
            dropped = f->dropped.load(std::memory_order_relaxed) - before;
        }
        // A flood (a library thread printing an error line per call in a tight loop): read
        // slowly, so that the pipe fills and the thread waits in its write instead of spinning.
        if (dropped >= FloodLines) {
            f->lastFlood.store(true, std::memory_order_relaxed);
            std::this_thread::sleep_for(FloodPause);
        } else {
            f->lastFlood.store(false, std::memory_order_relaxed);
        }
    }
}

void drainAtExit()
{
    Filter& f = *g_filter.load();
    std::fflush(stderr);
    std::lock_guard lock(f.mutex);
    f.draining = true;
    pump(f, 4 * PipeBytes); // bounded: a flooding thread would refill the pipe as fast as it drains
    finishLine(f);          // a last line without newline
    // From here on fd 2 is the original again, for what exit itself still prints; unless a
    // library thread is still flooding it (a stream PortAudio could not stop): then nothing.
    if (f.lastFlood.load(std::memory_order_relaxed)) {
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, 2);
            ::close(devNull);
        }
        return;
    }
    ::dup2(f.originalFd, 2);
}

bool install()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const int original = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (original < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    auto* f = new Filter; // lives until the process ends
    f->readFd = fds[0];
    f->originalFd = original;
    try {
        std::thread(run, f).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(original);
        delete f;
        return false;
    }
    std::fflush(stderr);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    g_filter = f;
    std::atexit(drainAtExit);
    return true;
}

} // namespace

bool isSoundLibraryMessage(const char* line, uint64_t length)
{
    for (const char* prefix : Prefixes) {
        const size_t n = std::strlen(prefix);
        if (length >= n && std::memcmp(line, prefix, n) == 0)
            return true;
    }
    return false;
}

bool installSoundLibraryStderrFilter()
{
    static const bool installed = install();
    return installed;
}

uint64_t droppedSoundLibraryLines()
{
    const Filter* f = g_filter.load();
    return f ? f->dropped.load(std::memory_order_relaxed) : 0;
}

} // namespace platform
