/*
 * Moves blocks of data through a graph of linked pipes and keeps the links in step. A block enters
 * through write(), reaches doWrite() directly or by way of the proxy thread, and onNewData() hands
 * a block on to the write() of the active consumers. Opening, closing and format changes travel
 * down the same consumer lists, and a consumer can opt out through its option flags. A link is
 * recorded on both sides, each list under its own lock. Before a pipe's memory goes it must be
 * closed, its thread stopped and its links dropped, in that order.
 */
#include "spectrum/unaInOutPipe.h"

#include "core/unaFileStream.h"
#include "platform/Clock.h"
#include "spectrum/unaDataProxyThread.h"

#include <array>
#include <cstdlib>

namespace {

constexpr int32_t defaultActivateTimeoutMs = 3000;
constexpr int32_t listLockTimeoutMs = 300;
// Kept short because onNewData() waits this long in the middle of the data flow; when the wait
// fails, the block skips the consumers but is still dumped, counted and reported.
constexpr int32_t consumerWriteLockMs = 50;
constexpr int32_t addConsumerLockMs = 1005;
constexpr int32_t addProviderLockMs = 1007;
constexpr int32_t newConsumerActivateMs = 10054;
constexpr int32_t notificationLockMs = 100;

// Entry i is what eight shifts of the reflected CRC-32 make of the byte i. For i = 128, seven
// shifts bring the bit down to 1 and the eighth turns it into 0xEDB88320.
std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

const std::array<uint32_t, 256> crcTable = makeCrcTable();

} // namespace

// Standard CRC-32: the register starts as all ones and is inverted at the end. One zero byte picks
// entry 255 (0x2D02EF8D), which is combined with 0x00FFFFFF to 0x2DFD1072 and inverted to
// 0xD202EF8D. Null or empty input gives 0.
uint32_t crc32(const void* data, uint32_t len)
{
    if (data == nullptr || len == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i)
        c = crcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

unaInOutPipe::unaInOutPipe(Component* owner)
    : Component(owner), f_lockObj(unaCreate<unaObject>()), f_consumers(unaCreate<unaObjectList>(false, true)),
      f_providers(unaCreate<unaObjectList>(false, true)), f_dataProxyThread(unaCreate<unaDataProxyThread>(this))
{
    f_consumers->setTimeout(listLockTimeoutMs);
    f_providers->setTimeout(listLockTimeoutMs);
}

// The teardown sits in BeforeDestruction(), because the derived parts of the object are already
// gone when this destructor runs.
unaInOutPipe::~unaInOutPipe() = default;

void unaInOutPipe::BeforeDestruction()
{
    // A pipe going away is switched off for real, not merely asked to be once loaded.
    setStateFlag(csLoading | csDesigning, false);
    activate(false, defaultActivateTimeoutMs);
    // A write arriving from now on must not start the proxy thread again: it would call
    // doWrite of an object that is going away.
    f_dataProxyThread->setDestroying();
    // activate() normally stops the thread through doClose(), but it can run out of time before it
    // gets that far, so the thread is stopped here in any case.
    f_dataProxyThread->stop();
    unlinkAll();
    Component::BeforeDestruction();
}

uint32_t unaInOutPipe::write(const void* data, uint32_t len, unaInOutPipe* provider)
{
    if (data == nullptr || len == 0)
        return 0;
    uint32_t result = 0;
    if (enableDataProxy()) {
        result = f_dataProxyThread->queue(data, len, provider);
    } else {
        // An exception from doWrite() becomes a result of 0. It must not get out: onNewData() of
        // the provider calls this in a loop with its consumer list locked, and the remaining
        // consumers still need the block.
        try {
            result = doWrite(data, len, provider);
        } catch (...) {
            result = 0;
        }
        if (f_dumpInputOK.load(std::memory_order_relaxed))
            appendDump(true, data, len);
    }
    if (result != 0)
        f_inBytes[0].fetch_add(result, std::memory_order_relaxed);
    return result;
}

// While the component is loading or being designed, this reports the state asked for, since
// activate() only stores the request then.
bool unaInOutPipe::active()
{
    if (componentState() & (csLoading | csDesigning))
        return f_shouldActivate.load(std::memory_order_relaxed);
    return isActive();
}

// A timeout of 0 stands for the default of 3000 ms, while a negative one makes activate() try just
// once. The result is true when the pipe ends up inactive.
bool unaInOutPipe::close(int32_t timeout, unaInOutPipe* /*provider*/)
{
    return !activate(false, timeout == 0 ? defaultActivateTimeoutMs : timeout);
}

// f_activateState is the gate: 0 is idle, 1 opening, -1 closing, and only the thread that moves it
// away from 0 goes on. At least one attempt is made, even with a timeout of 0. Exceptions are
// swallowed, so the caller learns of a failure only from the returned state.
bool unaInOutPipe::activate(bool value, int32_t timeout)
{
    if (componentState() & (csLoading | csDesigning)) {
        f_shouldActivate.store(value, std::memory_order_relaxed);
        return value;
    }
    const uint64_t mark = timeMark();
    const uint64_t limit = uint64_t(timeout < 0 ? 0 : timeout);
    const auto timeLeft = [&] { return timeElapsed(mark) < limit; };
    do {
        // Must be set anew on each pass: a failed exchange overwrites idle with the state it
        // found, and the next exchange would then succeed against a running activation.
        int32_t idle = 0;
        if (!f_activateState.compare_exchange_strong(idle, value ? 1 : -1)) {
            platform::sleepMs(1); // another activation runs
            continue;
        }
        // The lock wait is what is left of the timeout, counted from the first attempt.
        const uint64_t spent = timeElapsed(mark);
        // With a timeout of 3000 ms and 1200 ms already spent, the lock wait is 1800 ms; past the
        // limit it is 0.
        if (!enter(true, int32_t(spent < limit ? limit - spent : 0))) {
            f_activateState.store(0);
            continue;
        }
        try {
            if (value) {
                if (f_isFormatProvider)
                    checkFormat();
                // Consumers open before this pipe does, so they are ready when its first data
                // comes. Each one gets the full timeout in turn, so the whole call can last longer
                // than the timeout.
                if (autoActivate() && lockNonEmptyList(f_consumers.get(), true)) {
                    for (int32_t i = 0; i < f_consumers->count(); ++i) {
                        auto* c = static_cast<unaInOutPipe*>(f_consumers->get(i));
                        if (c != nullptr && !(c->ignoreProviderOptions() & ipoIgnoreActivation))
                            c->activate(true, timeout);
                    }
                    unlockListRO(f_consumers.get());
                }
            }
            // Opening is skipped when the pipe is already active, but closing runs doClose()
            // regardless.
            if (!value || isActive() != value) {
                try {
                    if (value)
                        doOpen();
                    else {
                        doClose();
                        f_closing.store(false, std::memory_order_relaxed);
                    }
                } catch (...) {
                }
            }
            // Closing goes the other way round: this pipe stops first, then its consumers.
            if (!value && autoActivate() && lockNonEmptyList(f_consumers.get(), true)) {
                for (int32_t i = 0; i < f_consumers->count(); ++i) {
                    auto* c = static_cast<unaInOutPipe*>(f_consumers->get(i));
                    if (c != nullptr && !(c->ignoreProviderOptions() & ipoIgnoreActivation))
                        c->activate(false, timeout);
                }
                unlockListRO(f_consumers.get());
            }
        } catch (...) {
        }
        f_activateState.store(0);
        leaveRO();
        // One complete attempt ends the loop, so a doOpen() that fails is not repeated until the
        // time is up.
        break;
    } while (timeLeft() && isActive() != value);
    return isActive();
}

// Tells the consumers about the format only when its CRC differs from the last one stored. The
// block from getFormatExchangeData() belongs to this method, which releases it with std::free.
void unaInOutPipe::checkFormat()
{
    void* data = nullptr;
    const uint32_t size = getFormatExchangeData(data);
    if (data == nullptr || size == 0) {
        std::free(data);
        return;
    }
    const uint32_t crc = crc32(data, size);
    if (crc != f_formatCRC.load(std::memory_order_relaxed)) {
        // Stored before the consumers are told: if a chain of format providers leads back to this
        // pipe, it finds the CRC unchanged and the round ends.
        f_formatCRC.store(crc, std::memory_order_relaxed);
        if (lockNonEmptyList(f_consumers.get(), true)) {
            for (int32_t i = 0; i < f_consumers->count(); ++i) {
                auto* c = static_cast<unaInOutPipe*>(f_consumers->get(i));
                if (c != nullptr && !(c->ignoreProviderOptions() & ipoIgnoreFormat))
                    c->applyFormat(data, size, this, true);
            }
            unlockListRO(f_consumers.get());
        }
    }
    std::free(data);
}

uint32_t unaInOutPipe::doRead(void* /*data*/, uint32_t /*len*/)
{
    return 0;
}

uint32_t unaInOutPipe::getAvailableDataLen(int32_t /*index*/)
{
    return 0;
}

// The counters restart on a real opening only and stay readable after closing. A derived class
// must call this before its isActive() turns true, or the reset is skipped.
bool unaInOutPipe::doOpen()
{
    if (isActive())
        return true;
    for (int32_t i = 0; i < counterCount; ++i) {
        f_inBytes[i].store(0, std::memory_order_relaxed);
        f_outBytes[i].store(0, std::memory_order_relaxed);
    }
    f_closing.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(f_dumpLock);
    // write() and onNewData() test these flags without taking the mutex. A file name set while the
    // pipe is open therefore starts a dump only at the next opening, if there was none before.
    f_dumpInputOK.store(!f_dumpInput.empty(), std::memory_order_relaxed);
    f_dumpOutputOK.store(!f_dumpOutput.empty(), std::memory_order_relaxed);
    return true;
}

bool unaInOutPipe::doClose()
{
    f_dataProxyThread->stop();
    f_closing.store(true, std::memory_order_relaxed);
    return true;
}

// Runs on the caller's thread and holds the consumer list for reading during the writes, so no
// consumer is unlinked halfway. The provider argument is passed on as received, not replaced by
// this pipe. True means the block was not empty, not that a consumer took it.
bool unaInOutPipe::onNewData(const void* data, uint32_t len, unaInOutPipe* provider)
{
    if (data == nullptr || len == 0)
        return false;
    if (f_dataDSP)
        f_dataDSP(this, data, len);
    if (lockNonEmptyList(f_consumers.get(), true, consumerWriteLockMs)) {
        for (int32_t i = 0; i < f_consumers->count(); ++i) {
            auto* c = static_cast<unaInOutPipe*>(f_consumers->get(i));
            if (c != nullptr && c->active())
                c->write(data, len, provider);
        }
        unlockListRO(f_consumers.get());
    }
    if (f_dumpOutputOK.load(std::memory_order_relaxed))
        appendDump(false, data, len);
    // Counted once per block: 4096 bytes sent to two consumers add 4096, not 8192.
    f_outBytes[0].fetch_add(len, std::memory_order_relaxed);
    if (f_dataAvail)
        f_dataAvail(this, data, len);
    return true;
}

// The callback before the change can refuse it by clearing allow, and then nothing is passed on.
// checkFormat() sends on what getFormatExchangeData() returns at that moment, not the data
// received here.
bool unaInOutPipe::applyFormat(const void* data, uint32_t len, unaInOutPipe* provider, bool /*restoreActiveState*/)
{
    bool allow = true;
    if (f_beforeFormatChange)
        f_beforeFormatChange(this, provider, data, len, allow);
    if (!allow)
        return false;
    if (f_isFormatProvider)
        checkFormat();
    if (f_afterFormatChange)
        f_afterFormatChange(this, provider, data, len);
    return true;
}

// Null and 0 mean there is no format to announce. An override must return memory that std::free
// can release.
uint32_t unaInOutPipe::getFormatExchangeData(void*& data)
{
    data = nullptr;
    return 0;
}

int64_t unaInOutPipe::doGetPosition()
{
    return 0;
}

// Edits this side of the link only. The result says whether the provider is listed, so adding it a
// second time also succeeds without a duplicate.
bool unaInOutPipe::doAddProvider(unaInOutPipe* provider)
{
    if (provider == nullptr || provider == this || !f_providers->lock(false, addProviderLockMs))
        return false;
    if (f_providers->indexOf(provider) < 0)
        f_providers->add(provider);
    const bool listed = f_providers->indexOf(provider) >= 0;
    f_providers->unlockWO();
    return listed;
}

void unaInOutPipe::doRemoveProvider(unaInOutPipe* provider)
{
    removeFromList(f_providers.get(), provider, addProviderLockMs);
}

bool unaInOutPipe::doAddConsumer(unaInOutPipe* consumer, bool forceNewFormat)
{
    if (consumer == nullptr || consumer == this || !f_consumers->lock(false, addConsumerLockMs))
        return false;
    const bool isNew = f_consumers->indexOf(consumer) < 0;
    if (isNew)
        f_consumers->add(consumer);
    const bool listed = f_consumers->indexOf(consumer) >= 0;
    // Released before the calls below, because checkFormat() locks this same list for reading and
    // the consumer locks a list of its own.
    f_consumers->unlockWO();
    if (!listed)
        return false;
    consumer->doAddProvider(this);
    // Makes checkFormat() take the format as changed, so the other consumers are told again too,
    // not just this one.
    if (forceNewFormat)
        f_formatCRC.store(0, std::memory_order_relaxed);
    if ((isNew || forceNewFormat) && f_isFormatProvider)
        checkFormat();
    // A consumer that ignores its provider's activation keeps its own state.
    if (isNew && !(consumer->ignoreProviderOptions() & ipoIgnoreActivation))
        consumer->activate(isActive(), newConsumerActivateMs);
    return true;
}

void unaInOutPipe::doRemoveConsumer(unaInOutPipe* consumer)
{
    if (consumer == nullptr)
        return;
    removeFromList(f_consumers.get(), consumer, addConsumerLockMs);
    consumer->doRemoveProvider(this);
}

// Takes effect with later writes; blocks already queued are not touched here.
void unaInOutPipe::doSetEnableDP(bool value)
{
    f_enableDP.store(value, std::memory_order_relaxed);
}

// The provider's doAddConsumer() calls doAddProvider() back on this pipe, which finds the entry
// present, so the mutual calls end there.
bool unaInOutPipe::addProvider(unaInOutPipe* provider)
{
    if (provider == nullptr || provider == this)
        return false;
    return doAddProvider(provider) && provider->doAddConsumer(this, false);
}

void unaInOutPipe::removeProvider(unaInOutPipe* provider)
{
    if (provider == nullptr)
        return;
    doRemoveProvider(provider);
    provider->doRemoveConsumer(this);
}

// Gives a borrowed pointer with no lock held afterwards. setConsumer() and unlinkAll() count on
// null for index 0 of an empty list.
unaInOutPipe* unaInOutPipe::getConsumer(int32_t index)
{
    return static_cast<unaInOutPipe*>(f_consumers->get(index));
}

unaInOutPipe* unaInOutPipe::getProvider(int32_t index)
{
    return static_cast<unaInOutPipe*>(f_providers->get(index));
}

int32_t unaInOutPipe::getConsumerIndex(unaInOutPipe* value)
{
    return f_consumers->indexOf(value);
}

int32_t unaInOutPipe::getProviderIndex(unaInOutPipe* value)
{
    return f_providers->indexOf(value);
}

// Replaces the first consumer only: with A and B linked, setting C removes A and adds C, while B
// stays.
void unaInOutPipe::setConsumer(unaInOutPipe* value)
{
    unaInOutPipe* first = getConsumer(0);
    if (first == value)
        return;
    if (first != nullptr)
        removeConsumer(first);
    if (value != nullptr)
        addConsumer(value);
}

int64_t unaInOutPipe::inBytes(int32_t index) const
{
    return index >= 0 && index < counterCount ? f_inBytes[index].load(std::memory_order_relaxed) : 0;
}

int64_t unaInOutPipe::outBytes(int32_t index) const
{
    return index >= 0 && index < counterCount ? f_outBytes[index].load(std::memory_order_relaxed) : 0;
}

std::string unaInOutPipe::dumpInput() const
{
    std::lock_guard<std::mutex> guard(f_dumpLock);
    return f_dumpInput;
}

std::string unaInOutPipe::dumpOutput() const
{
    std::lock_guard<std::mutex> guard(f_dumpLock);
    return f_dumpOutput;
}

void unaInOutPipe::setDumpInput(const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(f_dumpLock);
    f_dumpInput = fileName;
}

void unaInOutPipe::setDumpOutput(const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(f_dumpLock);
    f_dumpOutput = fileName;
}

// The file is opened anew for each block, so a changed name counts from the next block on. A block
// above INT32_MAX bytes is left out whole, because the file's write takes a signed length.
void unaInOutPipe::appendDump(bool input, const void* data, uint32_t len)
{
    if (data == nullptr || len == 0 || len > uint32_t(INT32_MAX))
        return;
    std::lock_guard<std::mutex> guard(f_dumpLock);
    const std::string& name = input ? f_dumpInput : f_dumpOutput;
    if (name.empty())
        return;
    unaPtr<unaFileStream> file(unaCreate<unaFileStream>(name, unaFileStream::accessWrite));
    if (file->seek(0, false) >= 0)
        file->write(data, int32_t(len));
}

void unaInOutPipe::Notification(Component* component, ComponentOperation operation)
{
    Component::Notification(component, operation);
    if (operation != opRemove)
        return;
    // Both sides are unlinked: a removed pipe that kept this one in its lists would hold a
    // dangling reference once this one is destroyed.
    if (auto* pipe = dynamic_cast<unaInOutPipe*>(component); pipe != nullptr && pipe != this) {
        // The four lists are locked one after another, never two at once, so two pipes removing
        // each other cannot block each other for good.
        removeFromList(f_consumers.get(), pipe, notificationLockMs);
        removeFromList(pipe->f_providers.get(), this, notificationLockMs);
        removeFromList(f_providers.get(), pipe, notificationLockMs);
        removeFromList(pipe->f_consumers.get(), this, notificationLockMs);
    }
}

// Carries out the request stored during loading. The base call comes first, because activate()
// goes on merely storing requests while csLoading is set.
void unaInOutPipe::Loaded()
{
    Component::Loaded();
    if (f_shouldActivate.load(std::memory_order_relaxed))
        setActive(true);
}

// True means the lock was obtained, whether or not the item was in the list.
bool unaInOutPipe::removeFromList(unaObjectList* list, unaInOutPipe* item, int32_t timeout)
{
    if (item == nullptr || !list->lock(false, timeout))
        return false;
    list->removeItem(item, 0);
    list->unlockWO();
    return true;
}

// Has no overall time limit: it returns only when both lists are empty.
void unaInOutPipe::unlinkAll()
{
    // Every pipe that still lists this one must let go of it before the memory goes; a lock
    // that is busy now (a provider iterating its consumers) is waited for, not given up. The
    // own entry is dropped only once the other side has let go.
    while (unaInOutPipe* p = getProvider(0)) {
        // If only the second removal fails, the next pass repeats the first one harmlessly and
        // tries the own entry again.
        if (removeFromList(p->f_consumers.get(), this, addConsumerLockMs))
            removeFromList(f_providers.get(), p, addProviderLockMs);
    }
    while (unaInOutPipe* c = getConsumer(0)) {
        if (removeFromList(c->f_providers.get(), this, addProviderLockMs))
            removeFromList(f_consumers.get(), c, addConsumerLockMs);
    }
}
