#pragma once
// RenderOptions: the command line of velmora-render, parsed without side effects.
//
//   velmora-render --out FILE.wav (--seconds S | --chunks N) [--seed N] --channel SETTINGS [--channel SETTINGS ...]
//
// A channel SETTINGS is a comma-separated list of key=value items: wave=sine|triangle|square|noise,
// freq=HZ (snapped to the nearest frequency dial position) or step=N (the position itself,
// 3..1600), amp=N (amplitude dial position, 1..60) or amp=P% (the nearest position), phase=DEG
// (whole degrees) and the switches distort, wobble, walk (=on|off; the bare key means on).
// Everything not given is what a new channel window starts with: sine, frequency position 3,
// amplitude position 1, phase 0, all switches off.
//
// Parsing never touches files or the generator; a bad option yields one line of text naming
// what was wrong (the caller prints it and exits with badUsageExitCode).

#include <cstdint>
#include <string>
#include <vector>

namespace render {

/// Exit code of the program for bad input.
constexpr int badUsageExitCode = 2;

/// The dials of a channel window.
constexpr int32_t amplitudeDialMin = 1;
constexpr int32_t amplitudeDialMax = 60;
constexpr int32_t frequencyDialMin = 3;
constexpr int32_t frequencyDialMax = 1600;
/// Hz per frequency dial position: a step of 0.1 degree per sample at 44100 samples per second.
constexpr double hzPerFrequencyPosition = 12.25;

constexpr uint32_t sampleRateHz = 44100;
constexpr uint32_t chunkBytes = 1764; // 20 ms of 16-bit mono
constexpr uint32_t chunksPerSecond = 50;
/// Most chunks one file holds: the WAV writer keeps files below 2 GiB (a 44-byte header and
/// 2147483602 data bytes), about 6 h 45 min.
constexpr uint64_t maxChunks = 2147483602ull / chunkBytes;

struct ChannelSettings {
    int32_t waveform = 1; ///< 1 sine, 2 triangle, 3 square, 4 noise (the window's radio button tags)
    int32_t frequencyPosition = frequencyDialMin;
    int32_t amplitudePosition = amplitudeDialMin;
    int32_t phaseDegrees = 0;
    bool distort = false;
    bool wobble = false;
    bool walk = false;

    bool operator==(const ChannelSettings&) const = default;
};

struct RenderOptions {
    bool help = false; ///< --help: print the usage and do nothing else
    std::string outPath;
    uint64_t chunks = 0;
    bool hasSeed = false;
    uint64_t seed = 0;
    std::vector<ChannelSettings> channels;
};

/// Parses the arguments after the program name. False with a one-line message in error
/// (without the program name) on bad input; with --help anywhere the rest is not checked.
bool parseRenderOptions(const std::vector<std::string>& args, RenderOptions& options, std::string& error);

/// Parses one channel SETTINGS. False with a one-line message naming the bad item.
bool parseChannelSettings(const std::string& text, ChannelSettings& channel, std::string& error);

/// The frequency dial position nearest to hz (ties go up), or -1 when hz lies more than half a
/// position outside the dial's range 36.75 .. 19600 Hz or is not a number.
int32_t frequencyPositionForHz(double hz);
/// The amplitude dial position whose share of the maximum is nearest to percent (ties go up),
/// kept to 1..60; -1 when percent is outside 0..100 or not a number.
int32_t amplitudePositionForPercent(double percent);
/// Frequency of a dial position in Hz (12.25 Hz per position).
double frequencyHzOfPosition(int32_t position);
/// Chunks covering seconds of audio, rounded up to whole 20 ms chunks; 0 for seconds <= 0.
uint64_t chunksForSeconds(double seconds);

/// "sine", "triangle", "square", "noise".
const char* waveformName(int32_t waveform);
/// One line describing a channel's effective settings, e.g.
/// "sine 1004.5 Hz (step 82), amplitude 50% (30 of 60), phase 0, distort off, wobble off, walk off".
std::string describeChannel(const ChannelSettings& channel);

/// The --help text.
std::string usageText();

} // namespace render
