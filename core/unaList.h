#pragma once
// unaList: a growable, self-locking list of 32-bit or 64-bit values, pointers, memory blocks
// or owned objects; unaObjectList and unaRecordList are its lists of objects and blocks.
//
// Every operation takes the list's own lock (re-entrant, so a caller that holds the list may
// call them); callers lock the list with lock / lockList / lockNonEmptyList around several
// operations, e.g. to iterate. Any thread may call any operation. Items live in one contiguous
// array whose capacity grows in steps of 256 and never shrinks during normal removal, so adding
// and removing at the end of a list of stable size allocates nothing.
//
// Removing or replacing operations take doFree: 0 never frees the item, 1 always frees it
// (objects with unaFree, memory blocks with std::free), 2 frees it only when autoFree is true;
// any other value never frees.

#include "core/unaEvent.h"
#include "core/unaObject.h"

#include <atomic>
#include <cstdint>
#include <functional>

enum unaListDataType : uint8_t {
    uldt_int32 = 0,  // 32-bit signed value
    uldt_int64 = 1,  // 64-bit signed value, passed in and out by address
    uldt_ptr = 2,    // untyped pointer, never freed by the list
    uldt_string = 3, // reserved for a string list; no string list is built here
    uldt_record = 4, // memory block from std::malloc, freed per doFree
    uldt_obj = 5,    // unaObject, destroyed with unaFree per doFree
};

/// Storage of a list: the item type and one array; r_32, r_64 and r_ptr view the same memory.
struct unaListStorage {
    unaListDataType r_dt = uldt_ptr;
    void* r_data = nullptr;

    int32_t* r_32() const { return static_cast<int32_t*>(r_data); }
    int64_t* r_64() const { return static_cast<int64_t*>(r_data); }
    void** r_ptr() const { return static_cast<void**>(r_data); }
};

/// Called before an item leaves the list; the handler may change doFree.
using unaListOnItemReleaseEvent = std::function<void(int32_t index, uint32_t& doFree)>;
/// Called before an item is removed from the list.
using unaListOnItemBeforeRemoveEvent = std::function<void(int32_t index)>;

class unaList : public unaObject {
public:
    /// A timeout of this value stands for the list's own timeout.
    static constexpr int32_t listTimeout = -1002;

    explicit unaList(unaListDataType dataType = uldt_ptr, bool sorted = false);
    ~unaList() override;
    /// Clears the list with (2, true): owned items are freed when autoFree is true.
    void BeforeDestruction() override;

    // Items are passed as void*: a pointer, an object, a memory block, or for uldt_int64 the
    // address of the value. The int32_t overloads carry the values of uldt_int32 lists.

    /// Appends (or inserts at the sorted position); the new index, -1 when the lock is not had.
    int32_t add(void* item) { return doAdd(item); }
    int32_t add(int32_t value) { return doAdd(valueItem(value)); }
    int32_t add(int64_t value) = delete; // 64-bit values go in by address
    /// Inserts at index (0..count); the index, -1 for a bad index, -2 when the lock is not had.
    int32_t insert(int32_t index, void* item) { return doInsert(index, item, true); }
    /// The item at index (uldt_int64: the address of the stored value, valid until the list
    /// changes); null when index is outside 0..count-1 or the lock is not had.
    void* get(int32_t index);
    /// The value at index of a uldt_int32 list; 0 where get gives null.
    int32_t getInt32(int32_t index) { return int32_t(reinterpret_cast<intptr_t>(get(index))); }
    /// Index of the first equal item; -1 when absent, the list is empty or the lock is not had.
    int32_t indexOf(void* item);
    int32_t indexOf(int32_t value) { return indexOf(valueItem(value)); }
    /// True when an item was removed.
    bool removeByIndex(int32_t index, uint32_t doFree = 2);
    /// Finds and removes item under one exclusive hold; false when it is not in the list.
    bool removeItem(void* item, uint32_t doFree = 2);
    bool removeItem(int32_t value, uint32_t doFree = 2) { return removeItem(valueItem(value), doFree); }
    /// Replaces the item at index; the list is no longer sorted afterwards.
    void setItem(int32_t index, void* item, uint32_t doFree = 2);
    /// Removes all items, last first; force also frees the item array.
    void clear(uint32_t doFree = 2, bool force = false);
    /// Grows the item array to hold at least value items.
    void setCapacity(uint32_t value);
    /// Makes this list a copy of list's items (no ownership moves); the new count, 0 on failure.
    /// Meant for lists of non-owned references.
    int32_t assign(unaList* list);

    /// The object lock (timeout listTimeout: the list's timeout); always true when
    /// singleThreaded, and then the unlocks do nothing.
    bool lock(bool ro, int32_t timeout = listTimeout);
    void unlockRO();
    void unlockWO();

    int32_t count() const { return f_count.load(std::memory_order_relaxed); }
    uint32_t capacity() const { return f_capacity.load(std::memory_order_relaxed); }
    bool autoFree() const { return f_autoFree.load(std::memory_order_relaxed); }
    void setAutoFree(bool value) { f_autoFree.store(value, std::memory_order_relaxed); }
    int32_t timeout() const { return f_timeout.load(std::memory_order_relaxed); }
    void setTimeout(int32_t value) { f_timeout.store(value, std::memory_order_relaxed); }
    bool singleThreaded() const { return f_singleThreaded.load(std::memory_order_relaxed); }
    /// Only for owners that serialize every access to the list themselves.
    void setSingleThreaded(bool value) { f_singleThreaded.store(value, std::memory_order_relaxed); }
    bool sorted() const { return f_sorted.load(std::memory_order_relaxed); }
    unaListDataType dataType() const { return f_list.r_dt; }
    /// Auto-reset; set when items are added, reset when the list becomes empty.
    unaEvent* dataEvent() const { return f_dataEvent.get(); }

    /// Set these before other threads use the list.
    unaListOnItemReleaseEvent onItemRelease;
    unaListOnItemBeforeRemoveEvent onItemBeforeRemove;

protected:
    /// Resizes the array to value rounded up to a multiple of 256 items; without force it only
    /// grows. False when memory could not be had.
    virtual bool doSetCapacity(uint32_t value, bool force);
    /// Releases the item at index before it leaves the list: calls onItemRelease (which may
    /// change doFree; overrides see the changed value), then frees a record or object as doFree
    /// says and clears its slot. Called with the list locked exclusively.
    virtual void releaseItem(int32_t index, uint32_t& doFree);
    virtual void notifyBeforeRemove(int32_t index);
    virtual int32_t doAdd(void* item);
    virtual int32_t doInsert(int32_t index, void* item, bool brokeSort);
    virtual void doSetItem(int32_t index, void* item, uint32_t doFree, bool brokeSort);
    /// Three-way comparison (-1, 0, 1) in the order of the item type.
    virtual int compare(void* a, void* b);

    /// True when doFree asks to free an item of this list.
    bool shouldFree(uint32_t doFree) const { return doFree == 1 || (doFree == 2 && autoFree()); }
    void* itemAt(int32_t index) const;
    void storeItem(int32_t index, void* item);
    void zeroItem(int32_t index);

    static void* valueItem(int32_t value) { return reinterpret_cast<void*>(intptr_t(value)); }

    // Bisection over a sorted list: true with index of an equal item, or false with the index
    // where the item belongs.
    bool findSorted(void* item, int32_t& index);

    std::atomic<int32_t> f_count{0};
    std::atomic<uint32_t> f_capacity{0};
    std::atomic<int32_t> f_timeout{1000};
    std::atomic<bool> f_autoFree{false};
    std::atomic<bool> f_singleThreaded{false};
    unaListStorage f_list;
    int32_t f_dataItemSize = 4;
    unaPtr<unaEvent> f_dataEvent;
    std::atomic<bool> f_sorted{false};
};

/// List of owned engine objects (uldt_obj).
class unaObjectList : public unaList {
public:
    explicit unaObjectList(bool autoFree = true, bool sorted = false);

    int32_t add(unaObject* item) { return unaList::add(static_cast<void*>(item)); }
    unaObject* get(int32_t index) { return static_cast<unaObject*>(unaList::get(index)); }
    int32_t indexOf(unaObject* item) { return unaList::indexOf(static_cast<void*>(item)); }
    bool removeItem(unaObject* item, uint32_t doFree = 2)
    {
        return unaList::removeItem(static_cast<void*>(item), doFree);
    }
    void setItem(int32_t index, unaObject* item, uint32_t doFree = 2)
    {
        unaList::setItem(index, static_cast<void*>(item), doFree);
    }
};

/// List of memory blocks (std::malloc), freed with std::free as doFree says.
class unaRecordList : public unaList {
public:
    explicit unaRecordList(bool autoFree = true, bool sorted = false);
    ~unaRecordList() override;

protected:
    void releaseItem(int32_t index, uint32_t& doFree) override;
};

/// False when list is null; otherwise list->lock(ro, timeout).
bool lockList(unaList* list, bool ro, int32_t timeout = unaList::listTimeout);
/// False at once when list is null or empty; otherwise locks it, and releases it again (false)
/// when it is empty once locked. True: the list is locked and held an item at that moment.
bool lockNonEmptyList(unaList* list, bool ro, int32_t timeout = unaList::listTimeout);
void unlockListRO(unaList* list);
void unlockListWO(unaList* list);
