#pragma once
// The settings file's bytes as written in UTF-16LE, for the tests of its text and of its storage.

#include <string>
#include <string_view>

/// UTF-16LE bytes of an ASCII text (with the byte order mark when bom is set).
inline std::string utf16le(std::string_view ascii, bool bom = true)
{
    std::string out = bom ? std::string("\xFF\xFE") : std::string();
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}
