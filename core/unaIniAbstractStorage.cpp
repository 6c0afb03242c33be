/*
 * Turns typed reads and writes into text operations on a descendant's store and keeps track of the
 * current section. Each typed get or setValue converts its value and ends in doGet or doSetValue.
 * A caller that needs several operations in one section brackets them with enter and leave, which
 * hold the object's exclusive lock throughout. That lock is taken again by setSection inside the
 * bracket, so it has to be re-entrant.
 */
#include "core/unaIniAbstractStorage.h"

#include <charconv>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

// On failure value is left untouched. The whole trimmed text must be a number: " +12 " gives 12,
// while "12abc" and "3000000000" fail.
bool unaIniAbstractStorage::parseDecimal(const std::string& text, int32_t& value)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    if (b < e && text[b] == '+')
        ++b; // from_chars takes '-' but not '+'
    // Catches an empty text or a lone "+", and also "+-5", which from_chars would otherwise read
    // as -5 once the plus is skipped.
    if (b == e || (text[b] == '-' && b > 0 && text[b - 1] == '+'))
        return false;
    int32_t parsed = 0;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    const auto [end, ec] = std::from_chars(first, last, parsed, 10);
    if (ec != std::errc() || end != last)
        return false;
    value = parsed;
    return true;
}

unaIniAbstractStorage::unaIniAbstractStorage(const std::string& section, int32_t lockTimeout)
    : f_section(section), f_lockTimeout(lockTimeout)
{
}

std::string unaIniAbstractStorage::get(const std::string& key, const std::string& defValue)
{
    return doGet(key, defValue);
}

// Needed for string literals: without this overload C++ would prefer the pointer-to-bool
// conversion and pick the bool version. Null counts as empty text.
std::string unaIniAbstractStorage::get(const std::string& key, const char* defValue)
{
    return doGet(key, defValue ? std::string(defValue) : std::string());
}

// The default travels as text, so a missing key parses back to it. The empty text of a failed lock
// does not parse and gives the default as well.
int32_t unaIniAbstractStorage::get(const std::string& key, int32_t defValue)
{
    int32_t value = defValue;
    if (!parseDecimal(doGet(key, std::to_string(defValue)), value))
        value = defValue;
    return value;
}

bool unaIniAbstractStorage::get(const std::string& key, bool defValue)
{
    return get(key, static_cast<int32_t>(defValue ? -1 : 0)) != 0;
}

bool unaIniAbstractStorage::setValue(const std::string& key, const std::string& value)
{
    return doSetValue(key, value);
}

bool unaIniAbstractStorage::setValue(const std::string& key, const char* value)
{
    return doSetValue(key, value ? std::string(value) : std::string());
}

bool unaIniAbstractStorage::setValue(const std::string& key, int32_t value)
{
    return doSetValue(key, std::to_string(value));
}

bool unaIniAbstractStorage::setValue(const std::string& key, bool value)
{
    return doSetValue(key, value ? "-1" : "0");
}

bool unaIniAbstractStorage::enter(const std::string& section, std::string& sectionSave, int32_t timeout)
{
    // Emptied before the lock is tried, so a failed call cannot leave an old name for a later
    // leave to restore.
    sectionSave.clear();
    if (!acquire(false, effectiveTimeout(timeout)))
        return false;
    if (!section.empty()) {
        sectionSave = this->section();
        setSection(section); // the lock is ours already, so this cannot fail
    }
    return true;
}

bool unaIniAbstractStorage::enter(const std::string& section, int32_t timeout)
{
    std::string discarded;
    return enter(section, discarded, timeout);
}

// The section is restored while the lock is still held, so the next holder does not start in the
// borrowed one.
void unaIniAbstractStorage::leave(const std::string& sectionSave)
{
    if (!sectionSave.empty())
        setSection(sectionSave);
    releaseWO();
}

std::string unaIniAbstractStorage::section() const
{
    std::lock_guard<std::mutex> guard(f_sectionMutex);
    return f_section;
}

// The object lock keeps other threads from switching sections between someone's enter and leave;
// the mutex protects the string from section(), which takes no object lock.
bool unaIniAbstractStorage::setSection(const std::string& section)
{
    if (!acquire(false, lockTimeout()))
        return false;
    {
        std::lock_guard<std::mutex> guard(f_sectionMutex);
        // leave reads an empty name as nothing to restore, so the blank keeps this section
        // restorable.
        f_section = section.empty() ? std::string(" ") : section;
    }
    releaseWO();
    return true;
}
