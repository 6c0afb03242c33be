#include "core/unaList.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t capacityStep = 256;
// Fixed lock timeouts of the single operations (ms).
constexpr int32_t addTimeout = 300;
constexpr int32_t insertTimeout = 300;
constexpr int32_t clearTimeout = 200;
constexpr int32_t getTimeout = 100;
} // namespace

unaList::unaList(unaListDataType dataType, bool sorted) : f_dataEvent(unaCreate<unaEvent>(false, false))
{
    f_list.r_dt = dataType;
    f_dataItemSize = dataType == uldt_int32 ? 4 : dataType == uldt_int64 ? 8 : int32_t(sizeof(void*));
    f_autoFree.store(dataType == uldt_record || dataType == uldt_obj);
    f_sorted.store(sorted);
}

unaList::~unaList()
{
    // Normally a no-op: BeforeDestruction has cleared the list already.
    clear(2, true);
    std::free(f_list.r_data);
}

void unaList::BeforeDestruction()
{
    clear(2, true);
    unaObject::BeforeDestruction();
}

bool unaList::lock(bool ro, int32_t timeout)
{
    if (singleThreaded())
        return true;
    return acquire(ro, timeout == listTimeout ? this->timeout() : timeout);
}

void unaList::unlockRO()
{
    if (!singleThreaded())
        releaseRO();
}

void unaList::unlockWO()
{
    if (!singleThreaded())
        releaseWO();
}

void* unaList::itemAt(int32_t index) const
{
    switch (f_list.r_dt) {
    case uldt_int32:
        return valueItem(f_list.r_32()[index]);
    case uldt_int64:
        return &f_list.r_64()[index];
    default:
        return f_list.r_ptr()[index];
    }
}

void unaList::storeItem(int32_t index, void* item)
{
    switch (f_list.r_dt) {
    case uldt_int32:
        f_list.r_32()[index] = int32_t(reinterpret_cast<intptr_t>(item));
        break;
    case uldt_int64:
        f_list.r_64()[index] = item != nullptr ? *static_cast<const int64_t*>(item) : 0;
        break;
    default:
        f_list.r_ptr()[index] = item;
        break;
    }
}

void unaList::zeroItem(int32_t index)
{
    if (f_list.r_dt == uldt_int32)
        f_list.r_32()[index] = 0;
    else if (f_list.r_dt == uldt_int64)
        f_list.r_64()[index] = 0;
    else
        f_list.r_ptr()[index] = nullptr;
}

int unaList::compare(void* a, void* b)
{
    switch (f_list.r_dt) {
    case uldt_int32: {
        const auto x = int32_t(reinterpret_cast<intptr_t>(a));
        const auto y = int32_t(reinterpret_cast<intptr_t>(b));
        return x > y ? 1 : x < y ? -1 : 0;
    }
    case uldt_int64: {
        if (a == nullptr || b == nullptr)
            return 0;
        const int64_t x = *static_cast<const int64_t*>(a);
        const int64_t y = *static_cast<const int64_t*>(b);
        return x > y ? 1 : x < y ? -1 : 0;
    }
    default: {
        const auto x = reinterpret_cast<uintptr_t>(a);
        const auto y = reinterpret_cast<uintptr_t>(b);
        return x > y ? 1 : x < y ? -1 : 0;
    }
    }
}

bool unaList::findSorted(void* item, int32_t& index)
{
    int32_t lo = 0;
    int32_t hi = count() - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = compare(itemAt(mid), item);
        if (c < 0)
            lo = mid + 1;
        else if (c > 0)
            hi = mid - 1;
        else {
            index = mid;
            return true;
        }
    }
    index = lo;
    return false;
}

bool unaList::doSetCapacity(uint32_t value, bool force)
{
    const uint64_t wanted = (uint64_t(value) + capacityStep - 1) / capacityStep * capacityStep;
    const uint32_t current = capacity();
    if (!force && wanted <= current)
        return true;
    if (wanted > uint64_t(INT32_MAX))
        return false;
    if (wanted == 0) {
        std::free(f_list.r_data);
        f_list.r_data = nullptr;
    } else {
        void* data = std::realloc(f_list.r_data, size_t(wanted) * size_t(f_dataItemSize));
        if (data == nullptr)
            return false;
        f_list.r_data = data;
        if (wanted > current)
            std::memset(static_cast<uint8_t*>(data) + size_t(current) * size_t(f_dataItemSize), 0,
                        size_t(wanted - current) * size_t(f_dataItemSize));
    }
    f_capacity.store(uint32_t(wanted), std::memory_order_relaxed);
    return true;
}

void unaList::releaseItem(int32_t index, uint32_t& doFree)
{
    if (index < 0 || index >= count())
        return;
    if (onItemRelease)
        onItemRelease(index, doFree);
    if (f_list.r_dt != uldt_record && f_list.r_dt != uldt_obj)
        return;
    void* item = f_list.r_ptr()[index];
    f_list.r_ptr()[index] = nullptr;
    if (item == nullptr || !shouldFree(doFree))
        return;
    if (f_list.r_dt == uldt_obj) {
        try {
            unaFree(static_cast<unaObject*>(item));
        } catch (...) {
            // a failing destructor must not leave the list half-changed
        }
    } else {
        std::free(item);
    }
}

void unaList::notifyBeforeRemove(int32_t index)
{
    if (onItemBeforeRemove)
        onItemBeforeRemove(index);
}

int32_t unaList::doAdd(void* item)
{
    if (!lock(false, addTimeout))
        return -1;
    int32_t index = count();
    if (sorted())
        findSorted(item, index);
    index = doInsert(index, item, false);
    unlockWO();
    return index;
}

int32_t unaList::doInsert(int32_t index, void* item, bool brokeSort)
{
    if (!lock(false, insertTimeout))
        return -2;
    const int32_t n = count();
    if (index < 0 || index > n || !doSetCapacity(uint32_t(n) + 1, false)) {
        unlockWO();
        return -1;
    }
    if (index < n) {
        auto* data = static_cast<uint8_t*>(f_list.r_data);
        const size_t size = size_t(f_dataItemSize);
        std::memmove(data + (size_t(index) + 1) * size, data + size_t(index) * size, size_t(n - index) * size);
    }
    f_count.store(n + 1, std::memory_order_relaxed);
    // The slot is new: store directly, there is nothing in it to release.
    storeItem(index, item);
    if (brokeSort)
        f_sorted.store(false, std::memory_order_relaxed);
    f_dataEvent->setState(true);
    unlockWO();
    return index;
}

void unaList::doSetItem(int32_t index, void* item, uint32_t doFree, bool brokeSort)
{
    if (!lockNonEmptyList(this, false, timeout()))
        return;
    if (index >= 0 && index < count()) {
        releaseItem(index, doFree);
        storeItem(index, item);
        if (brokeSort)
            f_sorted.store(false, std::memory_order_relaxed);
    }
    unlockWO();
}

void unaList::setItem(int32_t index, void* item, uint32_t doFree)
{
    doSetItem(index, item, doFree, true);
}

void* unaList::get(int32_t index)
{
    if (!lock(true, getTimeout))
        return nullptr;
    void* item = index >= 0 && index < count() ? itemAt(index) : nullptr;
    unlockRO();
    return item;
}

int32_t unaList::indexOf(void* item)
{
    if (!lockNonEmptyList(this, true, timeout()))
        return -1;
    int32_t result = -1;
    if (sorted()) {
        int32_t index;
        if (findSorted(item, index))
            result = index;
    } else {
        const int32_t n = count();
        for (int32_t i = 0; i < n; ++i) {
            bool equal;
            if (f_list.r_dt == uldt_int64)
                equal = item != nullptr && f_list.r_64()[i] == *static_cast<const int64_t*>(item);
            else
                equal = itemAt(i) == item;
            if (equal) {
                result = i;
                break;
            }
        }
    }
    unlockRO();
    return result;
}

bool unaList::removeByIndex(int32_t index, uint32_t doFree)
{
    if (!lockNonEmptyList(this, false, timeout()))
        return false;
    const int32_t n = count();
    if (index < 0 || index >= n) {
        unlockWO();
        return false;
    }
    notifyBeforeRemove(index);
    try {
        releaseItem(index, doFree);
    } catch (...) {
        // the item leaves the list all the same
    }
    if (index < n - 1) {
        auto* data = static_cast<uint8_t*>(f_list.r_data);
        const size_t size = size_t(f_dataItemSize);
        std::memmove(data + size_t(index) * size, data + (size_t(index) + 1) * size, size_t(n - 1 - index) * size);
    }
    zeroItem(n - 1);
    f_count.store(n - 1, std::memory_order_relaxed);
    doSetCapacity(uint32_t(n - 1), false);
    if (n - 1 == 0)
        f_dataEvent->setState(false);
    unlockWO();
    return true;
}

bool unaList::removeItem(void* item, uint32_t doFree)
{
    if (!lockNonEmptyList(this, false, timeout()))
        return false;
    const int32_t index = indexOf(item);
    const bool removed = index >= 0 && removeByIndex(index, doFree);
    unlockWO();
    return removed;
}

void unaList::clear(uint32_t doFree, bool force)
{
    if (!lock(false, clearTimeout))
        return;
    for (int32_t i = count() - 1; i >= 0; --i) {
        notifyBeforeRemove(i);
        uint32_t itemDoFree = doFree;
        try {
            releaseItem(i, itemDoFree);
        } catch (...) {
            // as in removeByIndex
        }
        f_count.store(i, std::memory_order_relaxed);
    }
    doSetCapacity(0, force);
    f_dataEvent->setState(false);
    unlockWO();
}

void unaList::setCapacity(uint32_t value)
{
    if (!lock(false, timeout()))
        return;
    doSetCapacity(value, false);
    unlockWO();
}

int32_t unaList::assign(unaList* list)
{
    if (list == nullptr || list->f_dataItemSize != f_dataItemSize)
        return 0;
    if (!list->lock(true, timeout()))
        return 0;
    if (!lock(false, timeout())) {
        list->unlockRO();
        return 0;
    }
    const int32_t n = list->count();
    int32_t result = 0;
    if (doSetCapacity(uint32_t(n), false)) {
        if (n > 0 && list != this)
            std::memcpy(f_list.r_data, list->f_list.r_data, size_t(n) * size_t(f_dataItemSize));
        f_count.store(n, std::memory_order_relaxed);
        if (n > 0)
            f_dataEvent->setState(true);
        result = n;
    }
    unlockWO();
    list->unlockRO();
    return result;
}

unaObjectList::unaObjectList(bool autoFree, bool sorted) : unaList(uldt_obj, sorted)
{
    setAutoFree(autoFree);
}

unaRecordList::unaRecordList(bool autoFree, bool sorted) : unaList(uldt_ptr, sorted)
{
    setAutoFree(autoFree);
}

unaRecordList::~unaRecordList()
{
    // Normally a no-op (see ~unaList); here the blocks are still freed by this class.
    clear(2, true);
}

void unaRecordList::releaseItem(int32_t index, uint32_t& doFree)
{
    if (index < 0 || index >= count())
        return;
    unaList::releaseItem(index, doFree);
    void* block = f_list.r_ptr()[index];
    if (block != nullptr && shouldFree(doFree)) {
        std::free(block);
        f_list.r_ptr()[index] = nullptr;
    }
}

bool lockList(unaList* list, bool ro, int32_t timeout)
{
    return list != nullptr && list->lock(ro, timeout);
}

bool lockNonEmptyList(unaList* list, bool ro, int32_t timeout)
{
    if (list == nullptr || list->count() <= 0)
        return false;
    if (!list->lock(ro, timeout))
        return false;
    if (list->count() <= 0) {
        if (ro)
            list->unlockRO();
        else
            list->unlockWO();
        return false;
    }
    return true;
}

void unlockListRO(unaList* list)
{
    if (list != nullptr)
        list->unlockRO();
}

void unlockListWO(unaList* list)
{
    if (list != nullptr)
        list->unlockWO();
}
