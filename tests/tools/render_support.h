#pragma once
// Helpers of the renderer tests: running the renderer in-process with its messages captured, a
// channel's settings in one call, and reading back a 16-bit mono WAV file. Their files go in a
// TempDir (temp_dir_support.h).

#include "temp_dir_support.h"
#include "tools/render/RenderOptions.h"
#include "tools/render/RenderTool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rendertest {

struct ToolRun {
    int exitCode = -1;
    std::string err; ///< everything written to the error stream
    std::string out;
};

inline std::string readAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

/// Runs the renderer in this process with args; err and out are captured.
inline ToolRun runTool(const std::vector<std::string>& args, const std::atomic<bool>* cancel = nullptr)
{
    ToolRun run;
    std::FILE* err = std::tmpfile();
    std::FILE* out = std::tmpfile();
    run.exitCode = render::runRenderTool(args, out, err, cancel);
    run.err = readAll(err);
    run.out = readAll(out);
    std::fclose(err);
    std::fclose(out);
    return run;
}

/// A channel's settings, item by item.
inline render::ChannelSettings channelSettings(int32_t wave, int32_t freqPos, int32_t ampPos, int32_t phase = 0,
                                               bool distort = false, bool wobble = false, bool walk = false)
{
    render::ChannelSettings s;
    s.waveform = wave;
    s.frequencyPosition = freqPos;
    s.amplitudePosition = ampPos;
    s.phaseDegrees = phase;
    s.distort = distort;
    s.wobble = wobble;
    s.walk = walk;
    return s;
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

/// The samples after a 44-byte header (empty when the file is shorter).
inline std::vector<int16_t> readSamples(const std::string& path)
{
    const std::vector<uint8_t> bytes = readBytes(path);
    std::vector<int16_t> samples;
    for (size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(int16_t(le16(bytes, at)));
    return samples;
}

} // namespace rendertest
