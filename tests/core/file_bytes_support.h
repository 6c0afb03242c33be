#pragma once
// Whole-file reads and writes as bytes, for the tests of the file stream and the settings file.

#include <fstream>
#include <sstream>
#include <string>

/// The whole file as bytes (empty when it cannot be read).
inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Makes the file hold exactly these bytes.
inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
