#pragma once
// Measures a recorded test tone: where it starts and ends, its frequency, and whether it has
// gaps. Header-only, so the tone-check tools and the tests share it without a library.
//
// The tone is found by its level: every sample at or above a quarter of the recording's peak
// belongs to it, and the tone runs from the first such sample to the last. Inside that span a
// healthy tone is below a tenth of its peak only for a moment around each zero crossing (0.03 ms
// at 1000 Hz, 0.6 ms at 50 Hz); a longer quiet run is a gap the listener hears as a click. Every
// run longer than maxQuietMs counts, so a gap is caught wherever it starts, whatever its length.
// The frequency is the strongest Goertzel bin over the middle second, found in 5 Hz steps and
// refined in 0.05 Hz steps.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tone_analysis {

struct Recording {
    uint32_t rateHz = 0;
    std::vector<int16_t> samples; // the first channel
};

/// Reads a 16-bit PCM WAV file. A data chunk whose size field was never patched (0 or larger than
/// the file) is taken to run to the end of the file. False with a reason in error otherwise.
inline bool readWav16(const std::string& path, Recording& out, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);

    auto u16 = [&](size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
        error = path + " is not a RIFF WAVE file";
        return false;
    }
    uint16_t channels = 0, bits = 0, tag = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = u32(pos + 4);
        const size_t body = pos + 8;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            tag = u16(body);
            channels = u16(body + 2);
            out.rateHz = u32(body + 4);
            bits = u16(body + 14);
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            if (channels == 0 || bits != 16 || (tag != 1 && tag != 0xFFFE)) {
                error = path + " is not 16-bit PCM";
                return false;
            }
            size_t end = (size == 0 || body + size > bytes.size()) ? bytes.size() : body + size;
            const size_t frameBytes = size_t(channels) * 2;
            out.samples.clear();
            for (size_t at = body; at + frameBytes <= end; at += frameBytes)
                out.samples.push_back(int16_t(u16(at)));
            return true;
        }
        pos = body + size + (size & 1);
    }
    error = path + " has no data chunk";
    return false;
}

/// Power of the frequency freqHz in x[0..n) (Goertzel), normalised by n squared.
inline double goertzelPower(const int16_t* x, size_t n, double freqHz, double rateHz)
{
    const double w = 2.0 * M_PI * freqHz / rateHz;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (double(n) * double(n));
}

/// The strongest frequency between lowHz and highHz. The coarse scan uses the first 50 ms only:
/// its wide bins (about 20 Hz) cannot fall between two 5 Hz steps; the refinement uses all of x.
inline double dominantFrequency(const int16_t* x, size_t n, double rateHz, double lowHz, double highHz)
{
    const size_t shortBlock = std::min(n, size_t(rateHz / 20.0));
    double best = lowHz, bestPower = -1;
    for (double f = lowHz; f <= highHz; f += 5.0) {
        const double p = goertzelPower(x, shortBlock, f, rateHz);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    const double coarse = best;
    bestPower = -1;
    for (double f = coarse - 10.0; f <= coarse + 10.0; f += 0.05) {
        const double p = goertzelPower(x, n, f, rateHz);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

/// The longest quiet run a healthy tone may have inside it.
constexpr double maxQuietMs = 2.0;

struct Gap {
    double startS = 0;   // first quiet sample, seconds from the start of the recording
    double lengthMs = 0; // length of the quiet run
};

/// The quiet runs longer than maxQuietMs in x[first..last]: samples below quietLevel in magnitude.
inline std::vector<Gap> findGaps(const std::vector<int16_t>& x, size_t first, size_t last, uint32_t rateHz,
                                 int quietLevel)
{
    std::vector<Gap> gaps;
    const size_t longest = size_t(maxQuietMs * rateHz / 1000.0);
    size_t runStart = 0, run = 0;
    for (size_t i = first; i <= last && i < x.size(); ++i) {
        if (std::abs(int(x[i])) < quietLevel) {
            if (run++ == 0)
                runStart = i;
            continue;
        }
        if (run > longest)
            gaps.push_back({double(runStart) / rateHz, double(run) * 1000.0 / rateHz});
        run = 0;
    }
    if (run > longest)
        gaps.push_back({double(runStart) / rateHz, double(run) * 1000.0 / rateHz});
    return gaps;
}

/// The same rule for a recording that arrives in blocks (a long soak): counts the quiet runs longer
/// than maxQuietMs, also those that span blocks, and keeps the longest quiet run. Feed while the
/// tone plays; a run still going when feeding stops is not counted.
class GapCounter {
public:
    GapCounter(uint32_t rateHz, int quietLevel)
        : longest_(int64_t(maxQuietMs * rateHz / 1000.0)), rateHz_(rateHz), quietLevel_(quietLevel)
    {
    }

    void feed(const int16_t* x, size_t n)
    {
        for (size_t i = 0; i < n; ++i, ++fed_) {
            if (std::abs(int(x[i])) < quietLevel_) {
                ++run_;
                continue;
            }
            endRun();
        }
    }
    /// Starts afresh (as after a pause in feeding): a run going on now is not counted.
    void restart() { run_ = 0; }

    int64_t gaps() const { return gaps_; }
    double longestQuietMs() const { return double(longestRun_) * 1000.0 / rateHz_; }
    /// Where the first gaps began, in seconds of the samples fed (at most firstGapsKept of them).
    static constexpr size_t firstGapsKept = 8;
    const std::array<double, firstGapsKept>& firstGapsS() const { return firstGapsS_; }

private:
    void endRun()
    {
        longestRun_ = std::max(longestRun_, run_);
        if (run_ > longest_) {
            if (size_t(gaps_) < firstGapsKept)
                firstGapsS_[size_t(gaps_)] = double(fed_ - run_) / rateHz_;
            ++gaps_;
        }
        run_ = 0;
    }

    const int64_t longest_;
    const uint32_t rateHz_;
    const int quietLevel_;
    int64_t run_ = 0;
    int64_t longestRun_ = 0;
    int64_t gaps_ = 0;
    int64_t fed_ = 0;
    std::array<double, firstGapsKept> firstGapsS_{};
};

struct ToneReport {
    bool found = false;        // anything louder than the noise floor at all
    double onsetS = 0;         // first tone sample, seconds from the start of the recording
    double endS = 0;           // last tone sample
    double durationS = 0;      // endS - onsetS
    double frequencyHz = 0;    // dominant frequency over the middle second
    double toneRms = 0;        // RMS over the tone's span
    std::vector<Gap> gaps;     // quiet runs longer than maxQuietMs inside the tone
    double longestQuietMs = 0; // longest run of samples below a tenth of the peak
};

/// minPeak: the smallest peak that counts as a tone rather than noise.
inline ToneReport analyseTone(const std::vector<int16_t>& x, uint32_t rateHz, int minPeak = 300)
{
    ToneReport r;
    if (x.empty() || rateHz == 0)
        return r;
    int peak = 0;
    for (int16_t s : x)
        peak = std::max(peak, std::abs(int(s)));
    if (peak < minPeak)
        return r;
    const int level = peak / 4;
    size_t first = 0, last = x.size() - 1;
    while (std::abs(int(x[first])) < level)
        ++first;
    while (std::abs(int(x[last])) < level)
        --last;
    r.found = true;
    r.onsetS = double(first) / rateHz;
    r.endS = double(last) / rateHz;
    r.durationS = r.endS - r.onsetS;

    const size_t span = last - first + 1;
    double energy = 0;
    for (size_t i = first; i <= last; ++i)
        energy += double(x[i]) * double(x[i]);
    r.toneRms = std::sqrt(energy / double(span));

    r.gaps = findGaps(x, first, last, rateHz, peak / 10);
    size_t run = 0, longest = 0;
    for (size_t i = first; i <= last; ++i) {
        run = std::abs(int(x[i])) < peak / 10 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    r.longestQuietMs = double(longest) * 1000.0 / rateHz;

    const size_t block = std::min<size_t>(span, rateHz);
    const size_t blockStart = first + (span - block) / 2;
    r.frequencyHz = dominantFrequency(&x[blockStart], block, rateHz, 50.0, std::min(5000.0, rateHz / 2.0 - 10.0));
    return r;
}

/// Prints what analyseTone found and whether the tone passes: its frequency within
/// frequencyToleranceHz of freqHz, at most one 20 ms chunk shorter than seconds, and no gap.
inline bool judgeTone(const ToneReport& r, double seconds, double freqHz, double frequencyToleranceHz)
{
    if (!r.found) {
        std::printf("tone: none (the recording is silent)\n");
        return false;
    }
    std::printf("tone: from %.3f s to %.3f s, %.3f s long; %.2f Hz; rms %.0f; longest quiet run %.2f ms\n", r.onsetS,
                r.endS, r.durationS, r.frequencyHz, r.toneRms, r.longestQuietMs);
    const bool freqOk = std::fabs(r.frequencyHz - freqHz) <= frequencyToleranceHz;
    // The span runs from the first to the last loud sample: up to a period short of the whole.
    const double shortest = seconds - 0.020 - 1.0 / freqHz;
    const bool lengthOk = r.durationS >= shortest;
    if (!freqOk)
        std::printf("frequency is off: expected %.1f +- %.1f Hz\n", freqHz, frequencyToleranceHz);
    if (!lengthOk)
        std::printf("the tone is too short: expected at least %.3f s\n", shortest);
    for (size_t i = 0; i < r.gaps.size() && i < 10; ++i)
        std::printf("gap: %.2f ms at %.3f s (%.3f s into the tone)\n", r.gaps[i].lengthMs, r.gaps[i].startS,
                    r.gaps[i].startS - r.onsetS);
    if (!r.gaps.empty())
        std::printf("the tone has %zu gaps longer than %.0f ms\n", r.gaps.size(), maxQuietMs);
    return freqOk && lengthOk && r.gaps.empty();
}

} // namespace tone_analysis
