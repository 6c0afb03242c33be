#pragma once
// unaObject: the base of every engine object, and its reader/writer lock.
//
// Any thread may take an object's lock for shared use (ro = true, reading or iterating) or for
// exclusive use (ro = false, changing), with a timeout in milliseconds. A thread that alone
// holds the lock may take it again in either mode (re-entrance, and upgrade from shared to
// exclusive). The lock uses no kernel object: two hold counters changed only by atomic
// increments and decrements, a small table of the threads that hold it (guarded by a spin
// counter), and short sleeps between attempts. A lock that cannot be had in time is an ordinary
// result (false), never an error.
//
// Object life: construct with unaCreate<T>(args...) (new, then AfterConstruction) and destroy with
// unaFree(obj) (BeforeDestruction once, then delete), or hold the object in a unaPtr<T>.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

class unaObject {
public:
    unaObject() = default;
    virtual ~unaObject();
    unaObject(const unaObject&) = delete;
    unaObject& operator=(const unaObject&) = delete;

    /// Start-up that needs the complete object; runs right after the constructor (unaCreate).
    /// Derived classes call the inherited one.
    virtual void AfterConstruction();
    /// Tear-down that needs the complete object; runs once before the destructor (unaFree).
    /// The base marks the object as destroying.
    virtual void BeforeDestruction();

    /// True from the moment destruction begins; callbacks arriving late test it.
    bool destroying() const { return f_destroying.load(std::memory_order_relaxed); }

    /// Takes one more hold of the lock, shared (ro = true) or exclusive (ro = false), waiting
    /// up to timeout ms. True when the calling thread now holds it; every true result is
    /// matched by exactly one release by the same thread. Any thread may call it.
    bool acquire(bool ro, int32_t timeout);
    /// Undoes the calling thread's most recent hold, whatever its kind (releaseRO and
    /// releaseWO are the same operation). True when the counter of that kind dropped to 0;
    /// false also when the thread holds nothing.
    bool releaseRO() { return release(); }
    bool releaseWO() { return release(); }

private:
    friend void unaFree(unaObject* obj);

    bool release();

    // An exclusive acquire measures its timeout from its start, but reads the clock only once
    // it has to wait: every step that is about to sleep first fills in a pending start mark.
    static constexpr uint64_t noMark = ~uint64_t(0);
    static void takeMark(uint64_t* startMark);

    // Hold-table guard: a spin counter; every read or change of the table goes through it.
    bool tryTable();
    bool enterTable(uint64_t* startMark = nullptr);
    void leaveTable();
    // Counter try-lock: increments; keeps the increment only when it made the counter 1.
    static bool tryCounter(std::atomic<int32_t>& counter);
    // Inner step of both acquire paths: takes one increment of the counter of kind ro. upgrade:
    // the exclusive path, where a sole holder of shared holds only takes the counter from 0.
    bool acquireCounter(bool ro, uint32_t threadID, int32_t t, uint64_t* startMark = nullptr, bool upgrade = false);
    // Waiting for another attempt: noteChange counts a change of the lock's holds, wakes the
    // waiters and returns the new count; waitForChange sleeps up to timeoutMs unless f_changes
    // has moved on from seen.
    int32_t noteChange();
    void waitForChange(int32_t seen, uint32_t timeoutMs);
    // Hold-table operations; both run under the guard and fail when it cannot be had.
    bool registerHold(uint32_t threadID, bool ro, uint64_t* startMark = nullptr);
    // Returns the kind of the thread's most recent hold: 0 (exclusive), 1 (shared) or -1 (not
    // found). holdsExclusive, when given, tells whether any of the thread's holds is exclusive.
    int findHold(uint32_t threadID, bool requireSole, bool remove, uint64_t* startMark = nullptr,
                 bool* holdsExclusive = nullptr);

    std::atomic<bool> f_destroying{false};
    // Hold counters indexed by kind: [0] exclusive (false), [1] shared (true).
    std::atomic<int32_t> f_acqObj[2]{{0}, {0}};
    // Hold table: one entry per outstanding hold, 0 marks an empty entry. Guarded by
    // f_pwnThreadACQ; the count is also read outside the guard, hence atomic.
    uint32_t* f_pwnThreadID = nullptr;
    uint8_t* f_pwnThreadOp = nullptr; // 1 shared, 0 exclusive
    std::atomic<int32_t> f_pwnThreadCount{0};
    int32_t f_pwnThreadMax = 0;
    // The one thread inside an exclusive attempt, 0 when none.
    std::atomic<uint32_t> f_woEnterThreadID{0};
    std::atomic<int32_t> f_pwnThreadACQ{0};
    // Threads sleeping on f_pwnThreadACQ until its holder leaves.
    std::atomic<int32_t> f_tableWaiters{0};
    // Changes of the holds (see noteChange) and the threads sleeping on them.
    std::atomic<int32_t> f_changes{0};
    std::atomic<int32_t> f_changeWaiters{0};
    // unaFree runs BeforeDestruction only once.
    std::atomic<bool> f_beforeDestructionDone{false};
};

/// Destroys obj: BeforeDestruction (only once per object), then delete. Null is ignored.
void unaFree(unaObject* obj);

/// Makes an engine object: new T(args...), then AfterConstruction.
template <class T, class... Args> T* unaCreate(Args&&... args)
{
    T* obj = new T(std::forward<Args>(args)...);
    obj->AfterConstruction();
    return obj;
}

struct unaDeleter {
    void operator()(unaObject* obj) const { unaFree(obj); }
};

/// Owning pointer to an engine object, destroyed with unaFree.
template <class T> using unaPtr = std::unique_ptr<T, unaDeleter>;

/// unaCreate into a unaPtr.
template <class T, class... Args> unaPtr<T> unaMakePtr(Args&&... args)
{
    return unaPtr<T>(unaCreate<T>(std::forward<Args>(args)...));
}
