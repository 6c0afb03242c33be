/*
 * Checks the functions that build, classify, convert, copy and describe wave format records, and
 * the texts for multimedia result codes. Most tests walk a table of cases: a helper builds the
 * source record on the stack, the function under test writes to a heap block held by a small
 * owner, and the result is compared by field or byte by byte. The functions may reallocate, free
 * or null that block through a pointer reference, so the pointer must be read again after each
 * call. The one state shared between tests is the process environment, which the locale test
 * changes and puts back.
 */
#include "audio/unaWaveFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Owns a malloc'ed format block the way a device does.
struct FormatBlock {
    // Handed by reference to the functions under test, which may move or free the block and update
    // the pointer. Null is a valid start and means that there is no block yet.
    WAVEFORMATEX* p = nullptr;
    FormatBlock() = default;
    // A copy would make two owners free the same block.
    FormatBlock(const FormatBlock&) = delete;
    FormatBlock& operator=(const FormatBlock&) = delete;
    // free accepts null, so a block that a refused conversion has already released needs no
    // special case.
    ~FormatBlock() { std::free(p); }
    // Only a cast with no check: the block must really hold an extensible record of 40 bytes, or
    // the fields past the first 18 are read out of bounds.
    const WAVEFORMATEXTENSIBLE* ext() const { return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(p); }
};

// fillPCMFormat returns a reference to the local record; returning by value copies it before the
// local goes away.
WAVEFORMATEX pcm(uint32_t rate, uint32_t bits, uint32_t channels)
{
    WAVEFORMATEX f;
    return fillPCMFormat(f, rate, bits, channels);
}

// Builds an extensible record at a fixed 48000 Hz. The mask is taken as given, without a look at
// the channel count, so that tests can also build pairs that don't fit.
WAVEFORMATEXTENSIBLE extensible(uint16_t channels, uint32_t mask, const GUID& sub, uint16_t bits = 16)
{
    WAVEFORMATEXTENSIBLE e{};
    fillPCMFormat(e.Format, 48000, bits, channels);
    // These must follow fillPCMFormat, which sets the PCM tag and a cbSize of 0. The 22 is what an
    // extensible record adds to the basic one: 40 - 18 bytes.
    e.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    e.Format.cbSize = 22;
    e.wValidBitsPerSample = bits;
    e.dwChannelMask = mask;
    e.SubFormat = sub;
    return e;
}

// A sub-format that is neither PCM nor IEEE float, for the cases to be refused. Those two differ
// from it in the first field alone, where they have 1 and 3, so a comparison that skips that field
// would wrongly accept it.
const GUID otherGuid{0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

/// Sets an environment variable for the scope and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // good once setenv has replaced the variable.
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        // A variable that was not set before is removed again; setting it to an empty string would
        // leave a different state behind.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(WaveFormat, UnitConstants)
{
    EXPECT_EQ(defaultChunksPerSecond, 50u);
    EXPECT_EQ(prefillChunks, 2u);
    // 50 chunks a second make a chunk 20 ms long.
    EXPECT_EQ(1000u / defaultChunksPerSecond, 20u);
}

TEST(WaveFormat, FillPCMFormatDerivesAlignAndRate)
{
    struct Case {
        uint32_t rate, bits, channels;
        uint16_t blockAlign;
        uint32_t avgBytes;
    };
    // The block align is channels times bits, shifted right by 3 and held in 16 bits; the byte
    // rate is that times the sample rate. For 48000/24/6: 144 >> 3 = 18, and 18 * 48000 = 864000.
    // In the last case 4096 * 16 = 65536 wraps to 0, which makes the byte rate 0 as well.
    const Case cases[] = {
        {44100, 16, 1, 2, 88200},    {8000, 8, 2, 2, 16000},   {48000, 24, 6, 18, 864000},
        {96000, 32, 8, 32, 3072000}, {44100, 12, 1, 1, 44100}, // 12 bits >> 3
        {44100, 4096, 16, 0, 0},                               // the product wraps in 16 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.channels);
        WAVEFORMATEX f;
        // Filled with junk first, so that a field the function forgets to set doesn't pass for a
        // zero.
        std::memset(&f, 0xA5, sizeof f);
        WAVEFORMATEX& r = fillPCMFormat(f, c.rate, c.bits, c.channels);
        EXPECT_EQ(&r, &f);
        EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(f.nChannels, c.channels);
        EXPECT_EQ(f.nSamplesPerSec, c.rate);
        EXPECT_EQ(f.wBitsPerSample, uint16_t(c.bits));
        EXPECT_EQ(f.nBlockAlign, c.blockAlign);
        EXPECT_EQ(f.nAvgBytesPerSec, c.avgBytes);
        EXPECT_EQ(f.cbSize, 0);

        WAVEFORMATEX g;
        // A different junk value from the one above: a byte that neither call writes would differ
        // between the two records and fail the memcmp.
        std::memset(&g, 0x5A, sizeof g);
        fillPCMFormat(c.rate, c.bits, c.channels, g);
        EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0) << "both argument orders fill the same record";
    }
}

// The tag alone doesn't decide. A bit depth of 0, 12 or 20 is refused even with a PCM tag or
// sub-format, and IEEE float counts only in an extensible record, not under its plain tag.
TEST(WaveFormat, FormatIsPCM)
{
    WAVEFORMATEX pcm16 = pcm(44100, 16, 1);
    WAVEFORMATEX pcm12 = pcm(44100, 12, 1);
    WAVEFORMATEX pcm0 = pcm(44100, 0, 1);
    WAVEFORMATEX float32 = pcm(44100, 32, 1);
    float32.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    WAVEFORMATEX adpcm = pcm(44100, 16, 1);
    adpcm.wFormatTag = 2;
    WAVEFORMATEXTENSIBLE extPcm = extensible(2, 3, KSDATAFORMAT_SUBTYPE_PCM);
    WAVEFORMATEXTENSIBLE extFloat = extensible(2, 3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32);
    WAVEFORMATEXTENSIBLE extOther = extensible(2, 3, otherGuid);
    WAVEFORMATEXTENSIBLE extShort = extensible(2, 3, KSDATAFORMAT_SUBTYPE_PCM);
    // One byte short of the 22 an extensible record needs, so the sub-format must not be relied on
    // even though it is PCM.
    extShort.Format.cbSize = 21;
    WAVEFORMATEXTENSIBLE extOddBits = extensible(1, 4, KSDATAFORMAT_SUBTYPE_PCM, 20);

    struct Case {
        const char* name;
        const WAVEFORMATEX* format;
        bool expected;
    };
    const Case cases[] = {
        {"null", nullptr, false},
        {"PCM 16 bits", &pcm16, true},
        {"PCM 12 bits", &pcm12, false},
        {"PCM 0 bits", &pcm0, false},
        {"plain IEEE float", &float32, false},
        {"ADPCM", &adpcm, false},
        {"extensible PCM", &extPcm.Format, true},
        {"extensible IEEE float", &extFloat.Format, true},
        {"extensible other sub-format", &extOther.Format, false},
        {"extensible with short cbSize", &extShort.Format, false},
        {"extensible 20-bit", &extOddBits.Format, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatIsPCM(c.format), c.expected) << c.name;
}

TEST(WaveFormat, DefaultChannelMasks)
{
    // Counts without a default layout (0, 5, 7 and 9) give mask 0. Otherwise the mask has one bit
    // for each channel: for four channels 0x107 is 0x7 plus 0x100, three bits and one.
    const std::pair<uint32_t, uint32_t> masks[] = {{0, 0}, {1, 4},    {2, 3}, {3, 7},    {4, 0x107},
                                                   {5, 0}, {6, 0x3F}, {7, 0}, {8, 0xFF}, {9, 0}};
    for (auto [channels, mask] : masks) {
        EXPECT_EQ(defaultChannelMask(channels), mask) << channels << " channels";
        const WAVEFORMATEX f = pcm(44100, 16, channels);
        FormatBlock ext;
        // A count without a default layout is no reason to refuse: the conversion still succeeds
        // and stores mask 0.
        ASSERT_NE(formatToExt(ext.p, &f), nullptr);
        EXPECT_EQ(ext.ext()->dwChannelMask, mask) << channels << " channels";
    }
}

TEST(WaveFormat, FormatToExtMakesExtensibleRecords)
{
    struct Case {
        const char* name;
        uint16_t tag, bits, channels;
        uint16_t containerBits, blockAlign;
        uint32_t mask;
        GUID sub;
    };
    // The container is the depth rounded up to whole bytes, while wValidBitsPerSample keeps the
    // real depth. 20 bits go into 24, so a mono block has 3 bytes and the rate is 3 * 44100 =
    // 132300 bytes a second. 12 bits go into 16, so a stereo block has 4 bytes.
    const Case cases[] = {
        {"mono 16-bit PCM", WAVE_FORMAT_PCM, 16, 1, 16, 2, 4, KSDATAFORMAT_SUBTYPE_PCM},
        {"20-bit PCM", WAVE_FORMAT_PCM, 20, 1, 24, 3, 4, KSDATAFORMAT_SUBTYPE_PCM},
        {"stereo 12-bit PCM", WAVE_FORMAT_PCM, 12, 2, 16, 4, 3, KSDATAFORMAT_SUBTYPE_PCM},
        {"6-channel float", WAVE_FORMAT_IEEE_FLOAT, 32, 6, 32, 24, 0x3F, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEX f = pcm(44100, c.bits, c.channels);
        f.wFormatTag = c.tag;
        FormatBlock ext;
        ext.p = static_cast<WAVEFORMATEX*>(std::malloc(4)); // an old, too small block gets reallocated
        WAVEFORMATEX* r = formatToExt(ext.p, &f);
        // The block may have moved when it grew from 4 bytes, so the returned pointer has to match
        // the updated one and not the old address.
        ASSERT_EQ(r, ext.p);
        const WAVEFORMATEXTENSIBLE& e = *ext.ext();
        EXPECT_EQ(e.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(e.Format.cbSize, 22);
        EXPECT_EQ(e.Format.nChannels, c.channels);
        EXPECT_EQ(e.Format.nSamplesPerSec, 44100u);
        EXPECT_EQ(e.Format.wBitsPerSample, c.containerBits);
        EXPECT_EQ(e.Format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(e.Format.nAvgBytesPerSec, c.blockAlign * 44100u);
        EXPECT_EQ(e.wValidBitsPerSample, c.bits);
        EXPECT_EQ(e.dwChannelMask, c.mask);
        const GUID sub = e.SubFormat;
        EXPECT_TRUE(sub == c.sub);
    }
}

TEST(WaveFormat, FormatToExtCopiesOtherTagsAndIgnoresNull)
{
    // A record with extra bytes: tag 2, cbSize 4.
    alignas(4) uint8_t raw[22] = {};
    auto* adpcm = reinterpret_cast<WAVEFORMATEX*>(raw);
    fillPCMFormat(*adpcm, 22050, 4, 1);
    adpcm->wFormatTag = 2;
    adpcm->cbSize = 4;
    // The four extra bytes are non-zero and all different, so a copy that stops after the basic 18
    // bytes, or mixes them up, fails the comparison.
    raw[18] = 0x11, raw[19] = 0x22, raw[20] = 0x33, raw[21] = 0x44;

    FormatBlock ext;
    ASSERT_EQ(formatToExt(ext.p, adpcm), ext.p);
    EXPECT_EQ(std::memcmp(ext.p, raw, sizeof raw), 0);

    WAVEFORMATEX* before = ext.p;
    // Differs from extToFormat and copyFormat, which free the target when the source is null. A
    // caller that swaps one for the other changes who still holds a block.
    EXPECT_EQ(formatToExt(ext.p, nullptr), nullptr);
    EXPECT_EQ(ext.p, before) << "a null format leaves the target alone";
}

// Source and target are the same block, which has to grow from a basic to an extensible record.
// The source must be read before the old block is given up, or the conversion would read freed
// memory.
TEST(WaveFormat, FormatToExtInPlace)
{
    FormatBlock block;
    block.p = static_cast<WAVEFORMATEX*>(std::malloc(sizeof(WAVEFORMATEX)));
    fillPCMFormat(*block.p, 44100, 16, 2);
    ASSERT_NE(formatToExt(block.p, block.p), nullptr);
    EXPECT_EQ(block.ext()->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(block.ext()->Format.nChannels, 2);
    EXPECT_EQ(block.ext()->wValidBitsPerSample, 16);
    EXPECT_EQ(block.ext()->dwChannelMask, 3u);
}

TEST(WaveFormat, ExtToFormatChecksChannelMasks)
{
    struct Case {
        uint16_t channels;
        uint32_t mask;
        bool accepted;
    };
    // A matching number of bits is not enough: 15 has four bits and 31 has five, yet both are
    // refused. Some counts have more than one accepted layout: 51 (0x33) and 263 (0x107) for four
    // channels, 63 (0x3F) and 1551 (0x60F) for six. No mask listed for five or seven channels
    // passes without force.
    const Case cases[] = {
        {1, 4, true},    {1, 3, false},  {2, 3, true},   {2, 4, false},   {3, 7, true},  {4, 51, true},
        {4, 263, true},  {4, 15, false}, {6, 63, true},  {6, 1551, true}, {6, 0, false}, {8, 255, true},
        {8, 1599, true}, {5, 0, false},  {5, 31, false}, {7, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, mask " << c.mask);
        const WAVEFORMATEXTENSIBLE e = extensible(c.channels, c.mask, KSDATAFORMAT_SUBTYPE_PCM);
        FormatBlock out;
        // Starts with a real block, so that a refusal has something to free; with a null start the
        // check below would prove nothing.
        out.p = static_cast<WAVEFORMATEX*>(std::malloc(18));
        EXPECT_EQ(extToFormat(&e.Format, out.p, false, 0), c.accepted);
        if (c.accepted) {
            ASSERT_NE(out.p, nullptr);
            EXPECT_EQ(out.p->wFormatTag, WAVE_FORMAT_PCM);
            EXPECT_EQ(out.p->nChannels, c.channels);
        } else {
            EXPECT_EQ(out.p, nullptr) << "a refused conversion frees the target";
        }
        // With force every mask is taken.
        FormatBlock forced;
        EXPECT_TRUE(extToFormat(&e.Format, forced.p, true, 0));
        ASSERT_NE(forced.p, nullptr);
        EXPECT_EQ(forced.p->nChannels, c.channels);
    }
}

TEST(WaveFormat, ExtToFormatForcedStereoGivesPlainPCM)
{
    // Two channels with the mask for mono, so the plain attempt is refused. The forced result
    // equals a freshly filled PCM record in all its bytes: the mask leaves no trace and cbSize is
    // back to 0.
    const WAVEFORMATEXTENSIBLE e = extensible(2, 4, KSDATAFORMAT_SUBTYPE_PCM, 24);
    FormatBlock out;
    EXPECT_FALSE(extToFormat(&e.Format, out.p, false, 0));
    EXPECT_EQ(out.p, nullptr);
    ASSERT_TRUE(extToFormat(&e.Format, out.p, true, 0));
    const WAVEFORMATEX expected = pcm(48000, 24, 2);
    EXPECT_EQ(std::memcmp(out.p, &expected, sizeof expected), 0);
}

TEST(WaveFormat, ExtToFormatOtherCases)
{
    // IEEE float keeps its kind as tag 3.
    const WAVEFORMATEXTENSIBLE f = extensible(1, 4, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32);
    // This block is used again for all the steps below, so the calls also meet a target that is
    // larger than needed, too small for the request, or null after a refusal.
    FormatBlock out;
    ASSERT_TRUE(extToFormat(&f.Format, out.p, false, 40));
    EXPECT_EQ(out.p->wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(out.p->wBitsPerSample, 32);
    EXPECT_EQ(out.p->cbSize, 0);
    // The requested 40 bytes are there and zeroed past the record.
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.p);
    for (int i = 18; i < 40; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    // A size below the record still gives a whole record (no overrun; the sanitizer build checks).
    ASSERT_TRUE(extToFormat(&f.Format, out.p, false, 8));
    EXPECT_EQ(out.p->nSamplesPerSec, 48000u);

    // An unknown sub-format is refused even with force.
    const WAVEFORMATEXTENSIBLE other = extensible(1, 4, otherGuid);
    EXPECT_FALSE(extToFormat(&other.Format, out.p, true, 0));
    EXPECT_EQ(out.p, nullptr);

    // A plain record is copied as it is.
    const WAVEFORMATEX plain = pcm(8000, 8, 1);
    ASSERT_TRUE(extToFormat(&plain, out.p, false, 0));
    EXPECT_EQ(std::memcmp(out.p, &plain, sizeof plain), 0);

    // No source: the target is freed.
    EXPECT_FALSE(extToFormat(nullptr, out.p, true, 0));
    EXPECT_EQ(out.p, nullptr);
}

TEST(WaveFormat, CopyFormatSizes)
{
    alignas(4) uint8_t raw[18 + 6] = {};
    auto* src = reinterpret_cast<WAVEFORMATEX*>(raw);
    fillPCMFormat(*src, 11025, 8, 1);
    src->wFormatTag = 2;
    src->cbSize = 6;
    // Non-zero extra bytes, so that a lost tail can't be mistaken for zero padding.
    for (int i = 18; i < 24; ++i)
        raw[i] = uint8_t(i);

    struct Case {
        uint32_t requested, expected;
    };
    // The result is the larger of the requested size and the record's own 18 + 6 = 24 bytes.
    // Asking for 10 still gives 24, so nothing is cut off; asking for 64 gives 40 more bytes,
    // which must be zero.
    const Case cases[] = {{0, 24}, {24, 24}, {64, 64}, {10, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        FormatBlock block;
        EXPECT_EQ(copyFormat(src, block.p, c.requested), c.expected);
        ASSERT_NE(block.p, nullptr);
        EXPECT_EQ(std::memcmp(block.p, raw, sizeof raw), 0);
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.p);
        for (uint32_t i = sizeof raw; i < c.expected; ++i)
            EXPECT_EQ(bytes[i], 0) << i;
    }

    FormatBlock block;
    ASSERT_EQ(copyFormat(src, block.p, 0), 24u);
    // Source and target are one block, so the old content has to survive while it grows from 24 to
    // 48 bytes.
    EXPECT_EQ(copyFormat(block.p, block.p, 48), 48u) << "a block copied onto itself is resized";
    EXPECT_EQ(std::memcmp(block.p, raw, sizeof raw), 0);
    EXPECT_EQ(copyFormat(nullptr, block.p, 0), 0u);
    EXPECT_EQ(block.p, nullptr) << "a null format frees the block";
}

TEST(WaveFormat, DuplicateFormatSizes)
{
    const WAVEFORMATEX p = pcm(44100, 16, 1);
    FormatBlock copy;
    // A plain PCM record counts as 16 bytes, without its cbSize field. The block must still have
    // room for that field and hold 0 in it, since the next check reads it. Other tags count in
    // full: 18 + 32 = 50 here, and 18 + 22 = 40 for the extensible record.
    EXPECT_EQ(duplicateFormat(&p, copy.p), 16u);
    ASSERT_NE(copy.p, nullptr);
    EXPECT_EQ(std::memcmp(copy.p, &p, 16), 0);
    EXPECT_EQ(copy.p->cbSize, 0) << "the copy reads as a whole record";

    alignas(4) uint8_t raw[50] = {};
    auto* adpcm = reinterpret_cast<WAVEFORMATEX*>(raw);
    fillPCMFormat(*adpcm, 22050, 4, 2);
    adpcm->wFormatTag = 2;
    adpcm->cbSize = 32;
    for (int i = 18; i < 50; ++i)
        raw[i] = uint8_t(0x80 + i);
    FormatBlock copy2;
    EXPECT_EQ(duplicateFormat(adpcm, copy2.p), 50u);
    EXPECT_EQ(std::memcmp(copy2.p, raw, sizeof raw), 0);

    const WAVEFORMATEXTENSIBLE e = extensible(2, 3, KSDATAFORMAT_SUBTYPE_PCM);
    FormatBlock copy3;
    EXPECT_EQ(duplicateFormat(&e.Format, copy3.p), 40u);
    EXPECT_EQ(std::memcmp(copy3.p, &e, sizeof e), 0);

    // Points at a stack array on purpose: duplicateFormat must only overwrite the pointer with
    // null here, as freeing it would be an error. A caller that still owns a block therefore has
    // to release it first.
    WAVEFORMATEX* none = reinterpret_cast<WAVEFORMATEX*>(raw);
    EXPECT_EQ(duplicateFormat(nullptr, none), 0u);
    EXPECT_EQ(none, nullptr);
}

TEST(WaveFormat, FormatTagNames)
{
    // Several names cover a range of tags, so the table tests its ends and the tags just outside:
    // 112 and 115 are VOXW, while 111 and 116 fall back to # and the decimal number. The
    // extensible tag 0xFFFE has no name of its own either.
    const std::pair<uint32_t, const char*> names[] = {
        {1, "PCM"},         {2, "ADPCM"},   {3, "IEEEF"},   {6, "ALaw"},      {7, "MuLaw"},   {8, "DTS"},
        {17, "IMA"},        {34, "DSP.TS"}, {49, "GSM"},    {66, "G.723"},    {80, "MPEG"},   {85, "MP3"},
        {112, "VOXW"},      {115, "VOXW"},  {111, "#111"},  {116, "#116"},    {304, "ACELP"}, {306, "ACELP"},
        {307, "#307"},      {352, "MSA"},   {1025, "ICM"},  {26447, "OGG"},   {26449, "OGG"}, {26450, "#26450"},
        {26478, "#26478"},  {26479, "OGG"}, {26481, "OGG"}, {41225, "SPEEX"}, {0, "#0"},      {4660, "#4660"},
        {0xFFFE, "#65534"},
    };
    for (auto [tag, name] : names)
        EXPECT_EQ(formatTagToString(tag), name) << tag;
}

TEST(WaveFormat, SamplingTexts)
{
    struct Case {
        uint32_t rate, bits, channels;
        const char* separator;
        const char* expected;
    };
    const Case cases[] = {
        {44100, 16, 1, ",", "44,100 Hz; 16 Bit; Mono"},
        {8000, 8, 2, ",", "8,000 Hz; 8 Bit; Stereo"},
        {44100, 0, 2, ",", "44,100 Hz; Stereo"},
        {100, 24, 6, ",", "100 Hz; 24 Bit; 6 channels"},
        {0, 16, 0, ",", "0 Hz; 16 Bit; 0 channels"},
        {999, 8, 1, ",", "999 Hz; 8 Bit; Mono"},
        {1000, 8, 1, ",", "1,000 Hz; 8 Bit; Mono"},
        {1000000, 32, 1, ",", "1,000,000 Hz; 32 Bit; Mono"},
        {4294967295u, 8, 1, ",", "4,294,967,295 Hz; 8 Bit; Mono"},
        {48000, 16, 2, ".", "48.000 Hz; 16 Bit; Stereo"},
        {192000, 16, 2, "\u202f", "192\u202f000 Hz; 16 Bit; Stereo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(samplingToString(c.rate, c.bits, c.channels, c.separator), c.expected);
}

TEST(WaveFormat, FormatTexts)
{
    const WAVEFORMATEX system = pcm(44100, 16, 1);
    EXPECT_EQ(formatToString(&system, ","), "PCM: 44,100 Hz; 16 Bit; Mono");

    WAVEFORMATEX noBits = pcm(44100, 0, 2);
    EXPECT_EQ(formatToString(&noBits, ","), "PCM: 44,100 Hz; Stereo");

    WAVEFORMATEX unknown = pcm(22050, 16, 1);
    unknown.wFormatTag = 4660;
    EXPECT_EQ(formatToString(&unknown, ","), "#4660: 22,050 Hz; 16 Bit; Mono");

    // A null format gives an empty text, with or without a separator argument.
    EXPECT_EQ(formatToString(nullptr, ","), "");
    EXPECT_EQ(formatToString(nullptr), "");
}

TEST(WaveFormat, ThousandsSeparatorComesFromTheEnvironment)
{
    // Only the C locales are sure to exist; they have no separator, so ',' is used. An unknown
    // locale name must not fail either.
    for (const char* name : {"C", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
        SCOPED_TRACE(name);
        // LC_ALL takes precedence over the other locale variables and LANG, so the user's own
        // settings can't change the result. The old value comes back at the end of each pass.
        ScopedEnv lcAll("LC_ALL", name);
        EXPECT_EQ(getUserThousandsSeparator(), ",");
        const WAVEFORMATEX system = pcm(44100, 16, 1);
        // Called without a separator, so the text has to fetch it from the environment.
        EXPECT_EQ(formatToString(&system), "PCM: 44,100 Hz; 16 Bit; Mono");
        EXPECT_EQ(samplingToString(8000, 8, 2), "8,000 Hz; 8 Bit; Stereo");
    }
}

TEST(WaveFormat, TextsFromManyThreadsAtOnce)
{
    const WAVEFORMATEX system = pcm(44100, 16, 1);
    std::vector<std::thread> threads;
    // One slot for each thread, sized before the first one starts and never resized, so the
    // threads need no lock. The slots are read only after the joins.
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            // The failures are only counted here and checked on the main thread. Many short rounds
            // raise the chance that calls overlap, which is when a shared buffer would show as a
            // wrong or empty text.
            for (int i = 0; i < 200; ++i) {
                if (formatToString(&system, ",") != "PCM: 44,100 Hz; 16 Bit; Mono")
                    ++wrong[t];
                if (getUserThousandsSeparator().empty())
                    ++wrong[t];
                if (mmErrorText(12).empty())
                    ++wrong[t];
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
}

TEST(WaveFormat, ResultCodes)
{
    EXPECT_TRUE(mmNoError(MMSYSERR_NOERROR));
    EXPECT_FALSE(mmNoError(MMSYSERR_ERROR));
    EXPECT_FALSE(mmNoError(MMSYSERR_HANDLEBUSY));

    // The codes on both sides of the 512 to 515 group (511 and 516) get the fallback text, and so
    // does 0, although it means success: check with mmNoError first and ask for a text only after
    // a failure.
    const std::pair<MMRESULT, const char*> texts[] = {
        {1, "unspecified error"},
        {2, "device ID out of range"},
        {7, "memory allocation error"},
        {8, "function isn't supported"},
        {11, "invalid parameter passed"},
        {12, "handle being used simultaneously on another thread (eg callback)"},
        {20, "driver does not call DriverCallback"},
        {512, "NOT POSSIBLE"},
        {513, "BUSY"},
        {514, "UNPREPARED"},
        {515, "CANCELED"},
        {0, "unknown error code"},
        {21, "unknown error code"},
        {32, "unknown error code"},
        {511, "unknown error code"},
        {516, "unknown error code"},
    };
    for (auto [code, text] : texts)
        EXPECT_EQ(mmErrorCodeText(code), text) << code;

    EXPECT_EQ(mmErrorText(99), "99: unknown error code.");
    EXPECT_EQ(mmErrorText(11), "11: invalid parameter passed.");
    // The code is printed as unsigned; treated as signed it would come out as -1.
    EXPECT_EQ(mmErrorText(0xFFFFFFFFu), "4294967295: unknown error code.");
}
