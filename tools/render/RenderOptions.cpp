/*
 * Turns the renderer's command line into checked options: dial positions for the channels, a
 * length in chunks and an optional seed. parseRenderOptions walks the arguments and hands each
 * channel text to parseChannelSettings, which uses the number parsers and the converters from Hz
 * or percent to a dial position. Failure travels up as false with a reason in error, or as -1 from
 * the two position converters, which a caller must test before using the result. describeChannel
 * goes the other way and turns settings back into text. No state is kept between calls.
 */
#include "tools/render/RenderOptions.h"

#include "audio/ToneSynth.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

namespace render {

namespace {

/// A whole decimal number (optional leading '-'), nothing else; false on overflow.
template <typename Int> bool parseWhole(std::string_view text, Int& value)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    // from_chars takes neither leading spaces nor '+', and stops at the first character it cannot
    // use, so ptr == end is what rejects 12x. By then value is already 12, so it must not be used
    // after false.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    return ec == std::errc() && ptr == end;
}

/// A finite decimal number such as 1000, 1000.5 or .5; no exponent, sign only '-'.
bool parseDecimal(std::string_view text, double& value)
{
    if (text.empty())
        return false;
    // from_chars would accept inf and nan, so letters are kept out here. 1-2 passes this filter
    // but fails below, where parsing stops before the end.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

std::string quoted(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    result += text;
    result += '"';
    return result;
}

/// Degrees as ToneSynth keeps them: 0..360 unchanged, anything else reduced modulo 360.
int32_t effectivePhase(int32_t degrees)
{
    if (degrees >= 0 && degrees <= 360)
        return degrees;
    // The remainder keeps the sign of degrees: -90 stays -90 and becomes 270, while 370 gives 10
    // and 720 gives 0.
    const int32_t reduced = degrees % 360;
    return reduced < 0 ? reduced + 360 : reduced;
}

std::string formatHz(double hz)
{
    // Every position is a multiple of 12.25 Hz, so two decimals are exact; trailing zeros go.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", hz);
    std::string s = text;
    // The decimal point ends this loop, so zeros before it survive: 980.00 becomes 980. and then
    // 980, and 1004.50 becomes 1004.5.
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

} // namespace

// Nearest dial position, or -1 when hz is not finite or rounds to a position off the dial. At
// 12.25 Hz a step, 1000 Hz is 81.63 steps and becomes 82, which is 1004.5 Hz. The range is tested
// after rounding, so 31 Hz (2.53 steps) still gives position 3.
int32_t frequencyPositionForHz(double hz)
{
    if (!std::isfinite(hz))
        return -1;
    const double position = std::floor(hz / hzPerFrequencyPosition + 0.5);
    if (position < frequencyDialMin || position > frequencyDialMax)
        return -1;
    return int32_t(position);
}

int32_t amplitudePositionForPercent(double percent)
{
    // Negated so that NaN, which fails both comparisons, is refused as well.
    if (!(percent >= 0.0 && percent <= 100.0))
        return -1;
    const double position = std::floor(percent * amplitudeDialMax / 100.0 + 0.5);
    // 0.5% is 0.3 of a step and rounds to 0, below the dial. It is raised to the lowest position,
    // as 0% is, rather than refused.
    if (position < amplitudeDialMin)
        return amplitudeDialMin;
    return int32_t(position);
}

double frequencyHzOfPosition(int32_t position)
{
    return position * hzPerFrequencyPosition;
}

// Whole chunks that cover seconds, rounded up: at 50 chunks a second, 0.03 s is 1.5 chunks and
// becomes 2. Zero, negative and NaN lengths give 0.
uint64_t chunksForSeconds(double seconds)
{
    if (!(seconds > 0.0))
        return 0;
    // A tiny allowance so that a decimal such as 0.1 s, not exact in binary, stays 5 chunks.
    const double chunks = std::ceil(seconds * chunksPerSecond - 1e-6);
    // Converting a double of 2^64 or more to uint64_t is undefined, so such lengths saturate and
    // are left to the caller's limit check.
    if (chunks >= double(std::numeric_limits<uint64_t>::max()))
        return std::numeric_limits<uint64_t>::max();
    // The allowance can pull a tiny positive length down to 0, as with 0.00000001 s, so at least
    // one chunk is returned.
    return chunks < 1.0 ? 1 : uint64_t(chunks);
}

// The numbers must match those parseChannelSettings stores for the same names.
const char* waveformName(int32_t waveform)
{
    switch (waveform) {
    case 1:
        return "sine";
    case 2:
        return "triangle";
    case 3:
        return "square";
    case 4:
        return "noise";
    default:
        return "?";
    }
}

// Shows the values that take effect, not those typed: freq=1000 appears as 1004.5 Hz (step 82) and
// phase=-90 as 270. The settings themselves keep the unreduced phase.
std::string describeChannel(const ChannelSettings& channel)
{
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    return std::string(waveformName(channel.waveform)) + " " +
           formatHz(frequencyHzOfPosition(channel.frequencyPosition)) + " Hz (step " +
           std::to_string(channel.frequencyPosition) + "), amplitude " +
           std::to_string(ToneSynth::amplitudePercent(channel.amplitudePosition, amplitudeDialMax)) + "% (" +
           std::to_string(channel.amplitudePosition) + " of " + std::to_string(amplitudeDialMax) + "), phase " +
           std::to_string(effectivePhase(channel.phaseDegrees)) + ", distort " + onOff(channel.distort) + ", wobble " +
           onOff(channel.wobble) + ", walk " + onOff(channel.walk);
}

// Parses one list such as freq=1000,amp=50%, which gives frequency position 82 and amplitude
// position 30. channel is reset first, so keys left out keep the ChannelSettings defaults. After
// false it may be half filled or hold -1 as a position, and must not be used.
bool parseChannelSettings(const std::string& text, ChannelSettings& channel, std::string& error)
{
    channel = ChannelSettings{};
    if (text.empty()) {
        error = "empty channel settings";
        return false;
    }
    // One flag per entry of the enum below; a key with a slot of its own needs a larger array.
    bool seen[7] = {};
    enum { kWave, kFrequency, kAmplitude, kPhase, kDistort, kWobble, kWalk };
    std::string_view rest = text;
    for (;;) {
        const size_t comma = rest.find(',');
        // Without a further comma, find gives npos and substr takes all that is left. The key
        // below relies on the same when an item has no '='.
        const std::string_view item = rest.substr(0, comma);
        const size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();
        auto fail = [&](const std::string& why) {
            error = "channel " + quoted(text) + ": " + why;
            return false;
        };
        // Testing a slot also marks it, so this must run just once per item.
        auto once = [&](int slot) { return !std::exchange(seen[slot], true); };
        auto outOfRange = [&](const std::string& allowed) {
            return fail(std::string(item) + " is out of range (" + allowed + ")");
        };

        // Catches doubled commas and a trailing one, which leaves an empty rest for one more round
        // of the loop.
        if (item.empty())
            return fail("empty item");
        const bool isSwitch = key == "distort" || key == "wobble" || key == "walk";
        const bool needsValue = key == "wave" || key == "freq" || key == "step" || key == "amp" || key == "phase";
        if (needsValue && !hasValue)
            return fail(std::string(key) + " needs a value (" + std::string(key) + "=...)");
        if (key == "wave") {
            if (!once(kWave))
                return fail("wave given twice");
            if (value == "sine")
                channel.waveform = 1;
            else if (value == "triangle")
                channel.waveform = 2;
            else if (value == "square")
                channel.waveform = 3;
            else if (value == "noise")
                channel.waveform = 4;
            else
                return fail("unknown wave " + quoted(value) + " (sine, triangle, square or noise)");
        } else if (key == "freq" || key == "step") {
            // Both keys set the same field, so they share a slot and cannot be combined.
            if (!once(kFrequency))
                return fail("freq or step given twice");
            if (key == "freq") {
                double hz = 0.0;
                if (!parseDecimal(value, hz))
                    return fail("freq needs a number of Hz, got " + quoted(value));
                channel.frequencyPosition = frequencyPositionForHz(hz);
                if (channel.frequencyPosition < 0)
                    return outOfRange("36.75 to 19600 Hz");
            } else {
                int32_t position = 0;
                if (!parseWhole(value, position))
                    return fail("step needs a whole number, got " + quoted(value));
                if (position < frequencyDialMin || position > frequencyDialMax)
                    return outOfRange("3 to 1600");
                channel.frequencyPosition = position;
            }
        } else if (key == "amp") {
            if (!once(kAmplitude))
                return fail("amp given twice");
            // The sign chooses the unit: amp=30 is dial position 30, while amp=30% is position 18
            // of 60. A lone % leaves an empty number, which parseDecimal refuses.
            if (!value.empty() && value.back() == '%') {
                double percent = 0.0;
                if (!parseDecimal(value.substr(0, value.size() - 1), percent))
                    return fail("amp needs a whole number or a percentage, got " + quoted(value));
                channel.amplitudePosition = amplitudePositionForPercent(percent);
                if (channel.amplitudePosition < 0)
                    return outOfRange("0% to 100%");
            } else {
                int32_t position = 0;
                if (!parseWhole(value, position))
                    return fail("amp needs a whole number or a percentage, got " + quoted(value));
                if (position < amplitudeDialMin || position > amplitudeDialMax)
                    return outOfRange("1 to 60, or 0% to 100%");
                channel.amplitudePosition = position;
            }
        } else if (key == "phase") {
            if (!once(kPhase))
                return fail("phase given twice");
            if (!parseWhole(value, channel.phaseDegrees))
                return fail("phase needs whole degrees, got " + quoted(value));
        } else if (isSwitch) {
            const int slot = key == "distort" ? kDistort : key == "wobble" ? kWobble : kWalk;
            if (!once(slot))
                return fail(std::string(key) + " given twice");
            // A bare key means on. walk= does have a value, an empty one, and is refused.
            bool on = true;
            if (hasValue) {
                if (value == "on")
                    on = true;
                else if (value == "off")
                    on = false;
                else
                    return fail(std::string(key) + " takes on or off, got " + quoted(value));
            }
            (slot == kDistort ? channel.distort : slot == kWobble ? channel.wobble : channel.walk) = on;
        } else {
            return fail("unknown key " + quoted(key) + " (wave, freq, step, amp, phase, distort, wobble, walk)");
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    return true;
}

// args must not hold the program name, which would be refused as an unexpected argument. Parsing
// stops at the first error, and options may then be partly filled.
bool parseRenderOptions(const std::vector<std::string>& args, RenderOptions& options, std::string& error)
{
    options = RenderOptions{};
    // Help wins wherever it stands, even beside bad options or in the place of another option's
    // value. The result is then true with only help set, so a caller must check help before using
    // the other fields.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        }
    }

    bool hasOut = false;
    bool hasSeconds = false;
    bool hasChunks = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so --channel=wave=sine gives the name --channel and the value
        // wave=sine.
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const bool known =
            name == "--out" || name == "--seconds" || name == "--chunks" || name == "--seed" || name == "--channel";
        if (!known) {
            error = name.rfind("-", 0) == 0 ? "unknown option " + quoted(name) + " (see --help)"
                                            : "unexpected argument " + quoted(name) + " (see --help)";
            return false;
        }
        if (!hasValue) {
            // An option in the value's place means the value was left out.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                error = name == "--out" ? "--out needs a file name" : name + " needs a value";
                return false;
            }
            // Steps past the value so the loop does not read it as an option. A file name that
            // begins with -- has to be given as --out=NAME.
            value = args[++i];
        }

        if (name == "--out") {
            if (hasOut) {
                error = "--out given twice";
                return false;
            }
            if (value.empty()) {
                error = "--out needs a file name";
                return false;
            }
            hasOut = true;
            options.outPath = value;
        } else if (name == "--seconds" || name == "--chunks") {
            if (hasSeconds || hasChunks) {
                error = "give the length once, with either --seconds or --chunks";
                return false;
            }
            uint64_t chunks = 0;
            if (name == "--seconds") {
                hasSeconds = true;
                double seconds = 0.0;
                if (!parseDecimal(value, seconds) || !(seconds > 0.0)) {
                    error = "--seconds needs a positive number, got " + quoted(value);
                    return false;
                }
                chunks = chunksForSeconds(seconds);
            } else {
                hasChunks = true;
                if (!parseWhole(value, chunks) || chunks == 0) {
                    error = "--chunks needs a positive whole number, got " + quoted(value);
                    return false;
                }
            }
            // Both forms of length meet here, including a saturated result from chunksForSeconds.
            if (chunks > maxChunks) {
                error = name + " " + value + " is too long for a WAV file (at most " + std::to_string(maxChunks) +
                        " chunks, " + std::to_string(maxChunks / chunksPerSecond) + " s)";
                return false;
            }
            options.chunks = chunks;
        } else if (name == "--seed") {
            if (options.hasSeed) {
                error = "--seed given twice";
                return false;
            }
            // The order matters: parseWhole refuses an empty value, so front() is reached only
            // when there is a character to read.
            if (!parseWhole(value, options.seed) || value.front() == '-') {
                error = "--seed needs a whole number from 0 to 18446744073709551615, got " + quoted(value);
                return false;
            }
            options.hasSeed = true;
        } else { // --channel
            ChannelSettings channel;
            if (!parseChannelSettings(value, channel, error))
                return false;
            // The order of the options is kept, since channels are mixed in the order given.
            options.channels.push_back(channel);
        }
    }

    // Required options are checked only after the loop, so they may come in any order.
    if (!hasOut) {
        error = "missing --out FILE.wav";
        return false;
    }
    if (!hasSeconds && !hasChunks) {
        error = "missing length: give --seconds S or --chunks N";
        return false;
    }
    if (options.channels.empty()) {
        error = "no channel: give at least one --channel SETTINGS";
        return false;
    }
    return true;
}

std::string usageText()
{
    // The dial ranges, step size and chunk length are spelled out as text here, and the ranges
    // again in the messages of parseChannelSettings. A change to the constants has to be carried
    // into both by hand.
    return "Usage: velmora-render --out FILE.wav (--seconds S | --chunks N) [--seed N] --channel SETTINGS "
           "[--channel SETTINGS ...]\n"
           "\n"
           "Renders tone channels into a WAV file (44100 Hz, 16-bit mono) through the same synthesis\n"
           "and mixer as the program plays, without a window or a sound device.\n"
           "\n"
           "  --out FILE.wav   the file to write; it appears only once it is complete\n"
           "  --seconds S      length in seconds, rounded up to whole 20 ms chunks\n"
           "  --chunks N       length in 20 ms chunks (882 samples each)\n"
           "  --seed N         seeds the random generator (noise, distortion, walk); without it the\n"
           "                   seed comes from the clock and is printed. Same seed and options give\n"
           "                   the same file, byte for byte.\n"
           "  --channel SETTINGS one channel; give it once per channel, mixed in the order given\n"
           "  --help           this text\n"
           "\n"
           "SETTINGS is a comma-separated list of:\n"
           "  wave=sine|triangle|square|noise   waveform (sine)\n"
           "  freq=HZ                           frequency, snapped to the nearest dial position\n"
           "                                    (12.25 Hz steps, 36.75 to 19600 Hz)\n"
           "  step=N                            the frequency dial position itself, 3 to 1600 (3)\n"
           "  amp=N | amp=P%                    amplitude dial position 1 to 60 (1), or the position\n"
           "                                    nearest to P per cent of full scale\n"
           "  phase=DEG                         phase offset in whole degrees (0)\n"
           "  distort, wobble, walk [=on|off]   phase distortion, wobble, random walk (off)\n"
           "\n"
           "Every channel starts as a new channel window does, fading in from silence.\n"
           "Example: velmora-render --out a.wav --seconds 10 --seed 1 --channel wave=sine,freq=1000,amp=50%\n"
           "\n"
           "Exit codes: 0 done, 1 the file could not be completed, 2 bad input, 130 interrupted.\n";
}

} // namespace render
