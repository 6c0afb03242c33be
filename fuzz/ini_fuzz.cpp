// libFuzzer target for the ini reader and writer (IniText): parse, look up, edit, render.
//
// Checks, besides "no crash, no hang, no sanitizer report":
// - rendering what was parsed gives the input back (a lone trailing byte of UTF-16 aside);
// - a value that setValue accepted reads back the same before and after a render/parse trip;
// - editing one key leaves a key of another section as it was.

#include "core/IniText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isUtf16(IniText::Encoding e)
{
    return e == IniText::Encoding::utf16le || e == IniText::Encoding::utf16be;
}

// Splits off the text up to the next '|' (or the rest) as a name for the edits.
std::string_view takeField(std::string_view& rest)
{
    const size_t bar = rest.find('|');
    const std::string_view field = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    return field.substr(0, 64);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    IniText text = IniText::parse(bytes);

    // Round trip of untouched text.
    std::string expected(bytes);
    if (isUtf16(text.encoding()) && expected.size() % 2 == 1)
        expected.pop_back();
    check(text.render() == expected);

    // Lookups of every kind.
    const auto otherBefore = text.getValue("other", "keep");
    for (const std::string& name : text.sectionNames()) {
        check(text.hasSection(name));
        for (const IniText::Entry& entry : text.sectionEntries(name))
            (void)text.getValue(name, entry.first);
    }

    // Edits with names taken from the input itself.
    std::string_view rest = bytes.substr(0, 256);
    const std::string_view section = takeField(rest);
    const std::string_view key = takeField(rest);
    const std::string_view value = takeField(rest);
    const std::string_view lines = rest.substr(0, 128);

    if (text.setValue("settings", "wav_write.enabled", "-1")) {
        const IniText again = IniText::parse(text.render());
        check(again.getValue("settings", "wav_write.enabled") == std::optional<std::string>("-1"));
        check(again.getValue("other", "keep") == otherBefore);
    } else {
        std::abort(); // plain names and values are always accepted
    }

    if (text.setValue(section, key, value)) {
        const auto direct = text.getValue(section, key);
        check(direct.has_value());
        const IniText again = IniText::parse(text.render());
        check(again.getValue(section, key) == direct);
    }
    (void)text.replaceSection(section, lines);
    (void)text.removeKey("settings", key);
    (void)text.removeSection(section);
    const std::string rendered = text.render();
    const IniText final = IniText::parse(rendered);
    check(final.render() == rendered);
    return 0;
}
