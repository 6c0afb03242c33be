#pragma once
// A wake-up that one thread hands to another without allocating and without blocking: an
// eventfd. The giving side calls signal() (any thread, also a real-time one); the waiting side
// watches fd() for reading (for example with the toolkit's socket notifier on the UI thread) and
// calls drain() when it wakes. Signals given before the drain count as one.

namespace platform {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    /// False when the system had no descriptor to give; signal() then does nothing.
    bool valid() const { return fd_ >= 0; }
    /// The descriptor to watch for reading; -1 when not valid.
    int fd() const { return fd_; }
    /// Makes fd() readable. Never blocks, never allocates.
    void signal();
    /// Takes the signals given so far; fd() is no longer readable until the next signal().
    void drain();

private:
    int fd_;
};

} // namespace platform
