#pragma once
// unaIniAbstractStorage: key/value settings in named sections, with typed reads and writes.
//
// A descendant stores text values (doGet, doSetValue and the whole-store and whole-section
// slots); this class adds the current section, the typed operations and the lock. Integers
// and booleans are stored as signed decimal text, a boolean true as "-1" and false as "0";
// reading one back accepts any decimal integer (blanks around it, an optional sign) and gives
// the default for anything else, so "1" reads true and "yes" reads as the default.
//
// Threads: any thread may call any operation. Reads and section switches take the object's
// exclusive lock (waiting f_lockTimeout ms when given timeout 0); a thread holding it through
// enter may call everything again. Writes of single values take no lock of this object: the
// descendant serialises its store itself.

#include "core/unaObject.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class unaIniAbstractStorage : public unaObject {
public:
    /// The section is stored as given (an empty one stays empty until set through setSection).
    explicit unaIniAbstractStorage(const std::string& section = {}, int32_t lockTimeout = 1000);

    /// Text of key in the current section, or defValue when missing; the empty string when the
    /// lock could not be had in time.
    std::string get(const std::string& key, const std::string& defValue);
    std::string get(const std::string& key, const char* defValue);
    /// The key read as a decimal integer; defValue when missing, not a 32-bit decimal integer,
    /// or when the lock could not be had.
    int32_t get(const std::string& key, int32_t defValue);
    /// The key read as a decimal integer, true when not 0; defValue as for integers.
    bool get(const std::string& key, bool defValue);

    /// Stores the value under key in the current section. True when it was stored; the
    /// program's settings ignore the result (a store that cannot be written stays silent).
    bool setValue(const std::string& key, const std::string& value);
    bool setValue(const std::string& key, const char* value);
    bool setValue(const std::string& key, int32_t value);
    /// Stores "-1" for true, "0" for false.
    bool setValue(const std::string& key, bool value);

    /// Takes the exclusive lock, waiting up to timeout ms (0: lockTimeout). sectionSave is
    /// first emptied; when the lock was taken and section is not empty, sectionSave receives
    /// the current section and section becomes current. Pair a true result with leave.
    bool enter(const std::string& section, std::string& sectionSave, int32_t timeout = 0);
    /// enter without keeping the previous section.
    bool enter(const std::string& section, int32_t timeout = 0);
    /// Switches back to sectionSave when it is not empty, then releases the lock.
    void leave(const std::string& sectionSave = {});

    std::string section() const;
    /// Sets the current section under the lock (an empty name becomes a single blank " ").
    /// False when the lock could not be had in time (the section is then unchanged).
    bool setSection(const std::string& section);

    int32_t lockTimeout() const { return f_lockTimeout.load(std::memory_order_relaxed); }
    void setLockTimeout(int32_t timeoutMs) { f_lockTimeout.store(timeoutMs, std::memory_order_relaxed); }

    /// The whole store as text, and its replacement.
    std::string asString() { return doGetAsString(); }
    void setAsString(const std::string& value) { doSetAsString(value); }

    /// All key=value lines of a section, each ended by CR LF.
    std::string getSectionAsText(const std::string& sectionName) { return doGetSectionAsText(sectionName); }
    /// Replaces a section's entries by the key=value lines of value; true when stored.
    bool setSectionAsText(const std::string& sectionName, const std::string& value)
    {
        return doSetSectionAsText(sectionName, value);
    }

    /// Reads text as a signed 32-bit decimal integer (blanks around it ignored, optional sign).
    /// False for empty text, other characters, or a value out of range.
    static bool parseDecimal(const std::string& text, int32_t& value);

protected:
    virtual std::string doGet(const std::string& key, const std::string& defValue) = 0;
    virtual bool doSetValue(const std::string& key, const std::string& value) = 0;
    virtual std::string doGetAsString() = 0;
    virtual void doSetAsString(const std::string& value) = 0;
    virtual std::string doGetSectionAsText(const std::string& sectionName) = 0;
    virtual bool doSetSectionAsText(const std::string& sectionName, const std::string& value) = 0;

    /// Timeout for lock waits given as 0.
    int32_t effectiveTimeout(int32_t timeout) const { return timeout == 0 ? lockTimeout() : timeout; }

private:
    // f_section is read by writers that take no object lock, so copies go through this mutex.
    mutable std::mutex f_sectionMutex;
    std::string f_section;
    std::atomic<int32_t> f_lockTimeout;
};
