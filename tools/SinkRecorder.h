#pragma once
// Records what a PulseAudio sink plays, as it plays it: parec on the sink's monitor (44100 Hz,
// 16-bit mono, 20 ms fragments) writes raw samples into a pipe, and a thread of ours reads them
// and tells a consumer about every block with the monotonic time it arrived. A sample's time of
// sound is taken as the arrival of its block less the samples after it in the block (the monitor
// delivers a fragment as soon as the sink has rendered it, so this is late by at most a fragment).
// Header-only, shared by the latency probe and the soak.
//
// The sink is found through PULSE_SERVER like every PulseAudio client (scripts/sound-server.sh
// starts a private server whose null sink "velnull" is the default one). Needs parec
// (pulseaudio-utils).

#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace sink_recorder {

constexpr uint32_t rateHz = 44100;
/// The null sink of scripts/sound-server.sh.
constexpr const char* defaultSink = "velnull";

class SinkRecorder {
public:
    /// Called on the recorder's thread for every block: samples, count, and the arrival time of
    /// the block's end in microseconds on the monotonic clock (platform::monotonicMicros).
    using BlockHandler = std::function<void(const int16_t* samples, size_t count, uint64_t endMicros)>;

    explicit SinkRecorder(BlockHandler handler) : handler_(std::move(handler)) {}
    ~SinkRecorder() { stop(); }
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    /// Starts parec on sink's monitor. False with a reason when it cannot run.
    bool start(const std::string& sink, std::string& error)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            error = "no pipe";
            return false;
        }
        const std::string device = "--device=" + sink + ".monitor";
        pid_ = fork();
        if (pid_ < 0) {
            error = "cannot start parec";
            return false;
        }
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("parec", "parec", device.c_str(), "--raw", "--rate=44100", "--channels=1", "--format=s16le",
                   "--latency-msec=20", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    /// Stops parec and the reader; what was read has been handed on.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    /// Samples read so far.
    uint64_t samplesRead() const { return samples_.load(); }

private:
    void readLoop()
    {
        std::vector<uint8_t> bytes(rateHz / 50 * 2 * 4);
        std::vector<int16_t> samples;
        size_t carry = 0; // an odd byte left from the last read
        for (;;) {
            const ssize_t n = read(fd_, bytes.data() + carry, bytes.size() - carry);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const uint64_t at = platform::monotonicMicros();
            const size_t have = carry + size_t(n);
            const size_t count = have / 2;
            samples.resize(count);
            for (size_t i = 0; i < count; ++i)
                samples[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
            carry = have % 2;
            if (carry)
                bytes[0] = bytes[have - 1];
            samples_ += count;
            if (count > 0)
                handler_(samples.data(), count, at);
        }
    }

    BlockHandler handler_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<uint64_t> samples_{0};
};

} // namespace sink_recorder
